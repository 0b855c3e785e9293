// What an agent host takes at its own idle moments, for a front end that
// runs once per moment (`vesk hook`): a look at the messages waiting for an
// id, rendered as the JSON lines of `vesk poll --format jsonl`, and the
// taking of those the host was seen to receive. The look marks nothing
// taken: the caller keeps the rows it handed over (row and message id) and
// takes them by name later, from another process (KeptSpool::take_rows_if).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace vesk {

// One message handed over: its row, its message id, and its JSON object on
// one line (no line feed), with "repeat":true when a reader handed it out
// before and it was not taken since.
struct HandedMessage {
  int64_t row = 0;
  std::string id;
  std::string line;
};

struct Waiting {
  enum class Is {
    messages,  // `messages` holds what waits (perhaps nothing)
    listener,  // a listener of the id runs: it delivers, the look hands over nothing
    busy,      // another reader held the spool for the whole patience
  };
  Is is = Is::messages;
  std::vector<HandedMessage> messages;
  bool more = false;  // more wait than the budget held
};

// Fires the id's due alarms into its spool (as a listener would) and returns
// the deliverable messages oldest first, as many as fit their lines in
// `budget` bytes (the first always comes). Rows that are not for the host
// are marked at once, as a listener marks them without writing. Works in a
// reader's instant of the perch (perch_lock.h), tried for up to `patience`.
Result<Waiting> look_waiting(const std::string& id, size_t budget, std::chrono::milliseconds patience);

// Records that these messages were written out to the host: a later look
// (or `vesk mcp` read) flags them as repeats until they are taken.
Status mark_handed_over(const std::string& id, const std::vector<HandedMessage>& messages);

// Takes (marks delivered) the rows handed over, in a reader's instant, when
// they still hold the same message ids (spool.db was not replaced since):
// how many were still waiting, or none when the check refused them.
Result<std::optional<int64_t>> take_handed(const std::string& id, const std::vector<HandedMessage>& messages,
                                           std::chrono::milliseconds patience);

}  // namespace vesk

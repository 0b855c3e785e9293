// What an agent host takes at its own idle moments, for a front end that
// runs once per moment (`vesk hook`): a look at the messages waiting for an
// id, rendered as the JSON lines of `vesk poll --format jsonl`, and the
// taking of those the host was seen to receive. Nothing is marked taken by
// the look; the caller keeps the ids it handed over and takes them later.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "foundation/result.h"

namespace vesk {

struct HandedMessage {
  std::string id;    // the message id
  std::string line;  // its JSON object, one line, without a line feed
};

struct Waiting {
  enum class Is {
    messages,  // `messages` holds what waits (perhaps nothing)
    listener,  // a listener of the id runs: it delivers, the look hands over nothing
    busy,      // another reader held the spool for the whole patience
  };
  Is is = Is::messages;
  std::vector<HandedMessage> messages;
  bool more = false;                   // more wait than the budget held
  std::vector<std::string> all_ids;    // every message waiting now, handed or not
};

// Fires the id's due alarms into its spool (as a listener would) and returns
// the deliverable messages oldest first, as long as their lines fit in
// `budget` bytes (the first always comes). Each line carries "repeat":true
// when its id is in `repeats`. Rows that are not for the host are marked at
// once, as a listener marks them without writing. Works in a reader's
// instant of the perch (perch_lock.h), tried for up to `patience`.
Result<Waiting> look_waiting(const std::string& id, const std::set<std::string>& repeats, size_t budget,
                             std::chrono::milliseconds patience);

// Marks the messages of `ids` taken (delivered), in a reader's instant; how
// many were still waiting. With a listener running it marks them too: the
// host has them.
Result<int64_t> take_handed(const std::string& id, const std::vector<std::string>& ids,
                            std::chrono::milliseconds patience);

}  // namespace vesk

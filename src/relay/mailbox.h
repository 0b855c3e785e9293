// The entries of a mailbox as XREADGROUP hands them over, and the checks a
// relay gives each before it hands it to a listener. A mailbox is the stream
// `vesk:mailbox:<id>` of one agent id (directory.h); entry fields: id (the
// message id), target, sender, body, node (the sender's node).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "relay/redis.h"

namespace vesk::relay {

struct Entry {
  std::string key;  // the stream it was read from
  std::string xid;  // the stream entry id
  std::map<std::string, std::string> fields;
  bool deleted = false;  // still pending, but its content is gone
};

// XREADGROUP's reply: [[key, [[xid, [field, value, ...]] ...]] ...], or nil.
// Whatever else the reply holds is skipped: an entry without an id is not one.
std::vector<Entry> entries_of_reply(const redis::Value& v);

// XCLAIM's reply for one stream: [[xid, [field, value, ...]] ...]; an entry
// deleted from the stream meanwhile is nil there (or missing) and skipped.
std::vector<Entry> entries_of_claim(std::string_view key, const redis::Value& v);

// The field's value; empty when the entry lacks it.
std::string field(const Entry& e, const std::string& name);

// The checks a frame from a peer gets: UTF-8, ids that name no path outside
// the home, and the frame size limit. None when the entry may be handed over.
std::optional<std::string> entry_problem(const Entry& e);

// ---- entries another consumer read -------------------------------------------

// A consumer of the group holding entries of a mailbox it read but did not
// acknowledge. The consumer is the reading node's name.
struct Holder {
  std::string consumer;
  int64_t pending = 0;
  bool plain = true;  // the name is a plain node name, as a relay's is
};

// Entries a relay read but could not hand over because the id no longer
// runs on its node are marked idle this long (XCLAIM ... IDLE): no relay
// reads them again as its own, and the next node of the id claims them at once.
inline constexpr std::chrono::milliseconds kReleasedIdle{24LL * 3600 * 1000};

// Who holds entries of the mailbox (XPENDING's summary).
Result<std::vector<Holder>> holders(redis::Connection& c, const std::string& key);
// Moves to `to` the entries `from` has held for at least `min_idle`, oldest
// first, at most `count` (XPENDING ... IDLE, then XCLAIM, which checks the
// idle time again): the entries, now pending under `to`.
Result<std::vector<Entry>> claim_held(redis::Connection& c, const std::string& key, std::string_view from,
                                      std::string_view to, std::chrono::milliseconds min_idle, int count);
// Marks the consumer's entries as idle for kReleasedIdle, for the next node
// of their id to claim.
Status release(redis::Connection& c, const std::string& key, std::string_view consumer,
               const std::vector<std::string>& xids);

}  // namespace vesk::relay

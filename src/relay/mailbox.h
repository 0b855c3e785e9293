// The entries of a mailbox as XREADGROUP hands them over, and the checks a
// relay gives each before it hands it to a listener. A mailbox is the stream
// `vesk:mailbox:<id>` of one agent id (directory.h); entry fields: id (the
// message id), target, sender, body, node (the sender's node).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The field's value; empty when the entry lacks it.
std::string field(const Entry& e, const std::string& name);

// The checks a frame from a peer gets: UTF-8, ids that name no path outside
// the home, and the frame size limit. None when the entry may be handed over.
std::optional<std::string> entry_problem(const Entry& e);

}  // namespace vesk::relay

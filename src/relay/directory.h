// The relays' shared state in Redis. Keys:
//
//   vesk:mailbox:<id>     an agent's mailbox: the messages for that id, read by
//                         the consumer group kGroup (consumer: the reading
//                         node's name); entry fields: id (message id), target,
//                         sender, body, node (the sender's node)
//   vesk:directory        hash, agent id -> the node that saw it running last
//   vesk:nodes            hash, node name -> the node id that owns the name
//   vesk:node-since       hash, node name -> when its owner first claimed it (epoch ms)
//   vesk:seen             hash, node name -> when its relay last beat (epoch s)
//   vesk:agent-seen       hash, agent id -> when its node last saw it running
//   vesk:node:<node>      heartbeat of a node's relay (its node id), expires
//                         after kHeartbeatTtl
//   vesk:marker:<node id> a relay's own mark, refreshed with its heartbeat: a
//                         relay that finds it gone knows Redis lost its data
//   vesk:stream:<node>    a node's inbound messages in the form of earlier
//                         versions (same fields, same group), drained until empty
//
// The directory is presence only: who runs where, since when. A message
// waits in its target's mailbox whatever the directory says, and the node
// that runs the target's listener reads it. Ids, nodes and empty mailboxes
// not seen for kForgetAfter are removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "relay/redis.h"

namespace vesk::relay {

inline constexpr std::string_view kDirectoryKey = "vesk:directory";
inline constexpr std::string_view kGroup = "vesk-relay";
inline constexpr std::chrono::seconds kHeartbeatTtl{10};
inline constexpr std::chrono::seconds kHeartbeatEvery{3};
inline constexpr std::chrono::seconds kForgetAfter{30LL * 24 * 3600};

std::string heartbeat_key(std::string_view node);
// The old form of a node's inbound stream.
std::string stream_key(std::string_view node);
std::string mailbox_key(std::string_view id);

struct RemoteAgent {
  std::string id;
  std::string node;
  bool live = true;      // its node's relay beats and has seen it running lately
  int64_t seen = 0;      // when its node last saw it running (epoch s), 0 when never
  bool operator==(const RemoteAgent&) const = default;
};

// Where the directory places an id: the node that announced it last, whether
// that node's relay is live, and when it last beat (epoch s; 0 when unknown).
struct Placement {
  std::string node;
  bool live = false;
  int64_t node_seen = 0;
};

// One round trip; none when no node ever announced the id.
Result<std::optional<Placement>> place(redis::Connection& c, std::string_view id);
// Every entry of the directory, ordered by id. Entries whose id or node is
// not a plain name are left out, and described in `odd` when given.
Result<std::vector<RemoteAgent>> all_entries(redis::Connection& c, std::vector<std::string>* odd = nullptr);

// Whether a name read from Redis may be used as an id or a node name (a
// path component, a key suffix, a word on a line).
bool plain_name(std::string_view text);
// A value read from Redis as a message shows it: controls escaped, bad
// UTF-8 replaced, at most 80 bytes of it.
std::string shown_value(std::string_view text);

// Claims the node's name for this node id and sets its first heartbeat.
// `held_since`: when this home first held the name (server epoch ms), as it
// recorded then; a name another node id took later is taken back.
struct Claimed {
  std::optional<std::string> owner;  // the node id that owns the name (nothing changed)
  int64_t since = 0;                 // else: since when this node id holds it
};
Result<Claimed> claim(redis::Connection& c, std::string_view node, std::string_view node_id,
                      std::optional<int64_t> held_since);
// Places the ids on this node (HSET) and notes them as seen running now.
Status publish(redis::Connection& c, std::string_view node, const std::vector<std::string>& ids);
// Sets the node's heartbeat with its time to live; an error when another node
// id took the name over.
Status beat(redis::Connection& c, std::string_view node, std::string_view node_id);
// Removes this node id's heartbeat: the node is away from now on.
Status stop_beating(redis::Connection& c, std::string_view node, std::string_view node_id);

// The XADD that puts a message in its target's mailbox; returns the entry id.
Result<std::string> add_to_mailbox(redis::Connection& c, std::string_view message_id, std::string_view target,
                                   std::string_view sender, std::string_view body, std::string_view from_node);

// A message put in its mailbox, and where the directory saw the target last
// (none when never), in one round trip.
struct Mailed {
  std::string xid;
  std::optional<Placement> placed;
};
Result<Mailed> mail(redis::Connection& c, std::string_view message_id, std::string_view target,
                    std::string_view sender, std::string_view body, std::string_view from_node);

// Every id the directory knows (plain ones only).
Result<std::vector<std::string>> known_ids(redis::Connection& c);
// The known ids that look like a mistyped `id`: at most two edits away,
// or the same but for case; the closest first, at most three.
std::vector<std::string> close_ids(std::string_view id, const std::vector<std::string>& known);

// Makes the consumer group of each mailbox (and the mailbox), from its first
// entry: a mailbox that filled before its group was made is read whole.
Status open_mailboxes(redis::Connection& c, const std::vector<std::string>& ids);
// Makes the group of the old-form stream of the node when the stream exists;
// false when it does not.
Result<bool> open_old_stream(redis::Connection& c, std::string_view node);
// Deletes the old-form stream once it is empty and nothing in it is pending;
// false when it is gone.
Result<bool> keep_old_stream(redis::Connection& c, std::string_view node);

// Sets the relay's mark; false when it was missing (never set, or Redis lost it).
Result<bool> mark(redis::Connection& c, std::string_view node_id);

// Forgets ids and nodes not seen for kForgetAfter, with their empty mailboxes
// and streams; a mailbox that still holds messages stays. How many ids went.
Result<int64_t> forget_idle(redis::Connection& c);

// The XADD that hands a message to a node's stream of the old form; returns the entry id.
Result<std::string> add_to_stream(redis::Connection& c, std::string_view node, std::string_view message_id,
                                  std::string_view target, std::string_view sender, std::string_view body,
                                  std::string_view from_node);

}  // namespace vesk::relay

// The relays' shared state in Redis. Keys:
//
//   vesk:directory        hash, agent id -> the node that announced it last
//   vesk:nodes            hash, node name -> the node id that owns the name
//   vesk:seen             hash, node name -> when its relay last beat (epoch s)
//   vesk:agent-seen       hash, agent id -> when its node last saw it running
//   vesk:node:<node>      heartbeat of a node's relay (its node id), expires
//                         after kHeartbeatTtl
//   vesk:stream:<node>    the node's inbound messages, read by the consumer group
//                         kGroup (consumer name: the node); entry fields:
//                         id (message id), target, sender, body, node (origin)
//
// A placement outlives the heartbeat: an id stays on the node that announced
// it last, live or away, until another node announces it. A message for an
// away node waits in that node's stream until its relay reads it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "vesk/relay/redis.h"

namespace vesk::relay {

inline constexpr std::string_view kDirectoryKey = "vesk:directory";
inline constexpr std::string_view kGroup = "vesk-relay";
inline constexpr std::chrono::seconds kHeartbeatTtl{10};
inline constexpr std::chrono::seconds kHeartbeatEvery{3};

std::string heartbeat_key(std::string_view node);
std::string stream_key(std::string_view node);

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
// Every entry of the directory, ordered by id.
Result<std::vector<RemoteAgent>> all_entries(redis::Connection& c);

// Claims the node's name for this node id and sets its first heartbeat. The
// node id that owns the name already, when another does (nothing changed).
Result<std::optional<std::string>> claim(redis::Connection& c, std::string_view node, std::string_view node_id);
// Places the ids on this node (HSET) and notes them as seen running now.
Status publish(redis::Connection& c, std::string_view node, const std::vector<std::string>& ids);
// Sets the node's heartbeat with its time to live; an error when another node
// id took the name over.
Status beat(redis::Connection& c, std::string_view node, std::string_view node_id);
// Removes this node id's heartbeat: the node is away from now on.
Status stop_beating(redis::Connection& c, std::string_view node, std::string_view node_id);

// The XADD that hands a message to a node's stream; returns the entry id.
Result<std::string> add_to_stream(redis::Connection& c, std::string_view node, std::string_view message_id,
                                  std::string_view target, std::string_view sender, std::string_view body,
                                  std::string_view from_node);

}  // namespace vesk::relay

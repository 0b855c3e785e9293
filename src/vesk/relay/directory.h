// The relays' shared state in Redis. Keys:
//
//   vesk:directory        hash, agent id -> node it is registered on
//   vesk:node:<node>      heartbeat of a node's relay, expires after kHeartbeatTtl
//   vesk:stream:<node>    the node's inbound messages, read by the consumer group
//                         kGroup (consumer name: the node); entry fields:
//                         id (message id), target, sender, body, node (origin)
//
// An entry whose node has no heartbeat is not a place: the agents of a relay
// that died vanish once its heartbeat expires, without anyone removing them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/foundation/result.h"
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
  bool operator==(const RemoteAgent&) const = default;
};

// The live node the id is registered on (one round trip); none when the
// directory has no entry for it or that node's heartbeat has expired.
Result<std::optional<std::string>> place(redis::Connection& c, std::string_view id);
// Every entry whose node is live, ordered by id.
Result<std::vector<RemoteAgent>> live_entries(redis::Connection& c);
// Ids the directory places on this node, live or not.
Result<std::vector<std::string>> entries_of(redis::Connection& c, std::string_view node);

// Places the ids on this node (HSET).
Status publish(redis::Connection& c, std::string_view node, const std::vector<std::string>& ids);
// Removes the ids' entries that still name this node, never an entry another
// node took over since.
Status withdraw(redis::Connection& c, std::string_view node, const std::vector<std::string>& ids);
// Sets the node's heartbeat with its time to live.
Status beat(redis::Connection& c, std::string_view node);
// Removes the heartbeat: the node's agents vanish at once.
Status stop_beating(redis::Connection& c, std::string_view node);

// The XADD that hands a message to a node's stream; returns the entry id.
Result<std::string> add_to_stream(redis::Connection& c, std::string_view node, std::string_view message_id,
                                  std::string_view target, std::string_view sender, std::string_view body,
                                  std::string_view from_node);

}  // namespace vesk::relay

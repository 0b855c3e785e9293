/*
 * Keeps in Redis which node each agent runs on, and appends messages to a node's stream. A node
 * claims its name, then beats under the same node id and publishes its agents' ids; readers
 * combine the directory, the expiring heartbeat keys and the last-seen stamps to judge what is
 * live. Checks and the writes that depend on them share one script, which Redis runs atomically,
 * so two node ids cannot both claim a name.
 */
#include "vesk/relay/directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace vesk::relay {

namespace {

// The heartbeat key is built inside the scripts from the same prefix.
constexpr std::string_view kNodePrefix = "vesk:node:";
constexpr std::string_view kNodesKey = "vesk:nodes";
constexpr std::string_view kSeenKey = "vesk:seen";
constexpr std::string_view kAgentSeenKey = "vesk:agent-seen";
// An agent counts as running while its node saw it at the node's last beats.
constexpr int64_t kAgentSeenSlack = kHeartbeatEvery.count() + 1;

// The node, whether it beats, and when it last did, in one round trip.
constexpr std::string_view kPlaceScript =
    "local n = redis.call('HGET', KEYS[1], ARGV[1]) "
    "if not n then return false end "
    "return {n, redis.call('EXISTS', ARGV[2] .. n), redis.call('HGET', KEYS[2], n) or ''}";

// The name belongs to the first node id that claims it. Times come from the
// server's clock, the one clock every node shares.
constexpr std::string_view kClaimScript =
    "local owner = redis.call('HGET', KEYS[1], ARGV[1]) "
    "if owner and owner ~= ARGV[2] then return owner end "
    "redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) "
    "redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3]) "
    "redis.call('HSET', KEYS[3], ARGV[1], redis.call('TIME')[1]) "
    "return false";

// A name whose owner is gone from Redis (it lost its data) is claimed again.
constexpr std::string_view kBeatScript =
    "local owner = redis.call('HGET', KEYS[1], ARGV[1]) "
    "if owner and owner ~= ARGV[2] then return redis.error_reply('TAKEN ' .. owner) end "
    "if not owner then redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) end "
    "redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3]) "
    "redis.call('HSET', KEYS[3], ARGV[1], redis.call('TIME')[1]) "
    "return 1";

// The heartbeat goes only while it still holds this node id, so a late stop cannot silence another
// id beating under the name. The claim on the name stays, and the last-seen time moves to the
// stop.
constexpr std::string_view kStopScript =
    "if redis.call('GET', KEYS[2]) == ARGV[2] then redis.call('DEL', KEYS[2]) end "
    "if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then "
    "  redis.call('HSET', KEYS[3], ARGV[1], redis.call('TIME')[1]) "
    "end "
    "return 1";

// Places the ids on the node and stamps them as seen running now.
constexpr std::string_view kPublishScript =
    "local now = redis.call('TIME')[1] "
    "for i = 2, #ARGV do "
    "  redis.call('HSET', KEYS[1], ARGV[i], ARGV[1]) "
    "  redis.call('HSET', KEYS[2], ARGV[i], now) "
    "end "
    "return #ARGV - 1";

Status check(const Result<redis::Value>& r) {
  if (!r) return r.error();
  if (r.value().is_error()) return Error{r.value().text};
  return {};
}

// Empty text, or text with anything but digits, gives 0, so a missing stamp reads as the oldest
// time: "120" gives 120, "12a" gives 0.
int64_t number(std::string_view text) {
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v;
}

// HGETALL's reply as a map.
Result<std::map<std::string, std::string>> hash(redis::Connection& c, std::string_view key) {
  auto all = c.command({"HGETALL", key});
  if (!all) return all.error();
  if (all->is_error()) return Error{all->text};
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < all->items.size(); i += 2) out[all->items[i].text] = all->items[i + 1].text;
  return out;
}

}  // namespace

std::string heartbeat_key(std::string_view node) { return fmt::format("{}{}", kNodePrefix, node); }
std::string stream_key(std::string_view node) { return fmt::format("vesk:stream:{}", node); }

// For an unknown id the script returns false, which arrives as nil rather than an array, hence no
// placement. Live here means only that the node's heartbeat key exists; unlike in all_entries, the
// agent's own stamp is not consulted.
Result<std::optional<Placement>> place(redis::Connection& c, std::string_view id) {
  auto r = c.command({"EVAL", kPlaceScript, "2", kDirectoryKey, kSeenKey, id, kNodePrefix});
  if (!r) return r.error();
  if (r->is_error()) return Error{r->text};
  if (r->kind != redis::Value::Kind::array || r->items.size() != 3) return std::optional<Placement>();
  return std::optional<Placement>(Placement{r->items[0].text, r->items[1].integer == 1, number(r->items[2].text)});
}

Result<std::vector<RemoteAgent>> all_entries(redis::Connection& c) {
  auto directory = hash(c, kDirectoryKey);
  if (!directory) return directory.error();
  auto node_seen = hash(c, kSeenKey);
  if (!node_seen) return node_seen.error();
  auto agent_seen = hash(c, kAgentSeenKey);
  if (!agent_seen) return agent_seen.error();
  std::map<std::string, bool> live;
  for (const auto& [id, node] : *directory) live[node] = false;
  if (!live.empty()) {
    std::vector<std::string> keys;
    for (const auto& [node, l] : live) keys.push_back(heartbeat_key(node));
    std::vector<std::string_view> args{"MGET"};
    args.insert(args.end(), keys.begin(), keys.end());
    auto beats = c.command(args);
    if (!beats) return beats.error();
    if (beats->is_error()) return Error{beats->text};
    // MGET answers in the order of its keys, and the keys were built by walking this same map, so
    // the k-th reply belongs to the k-th node. Nil means no heartbeat.
    size_t k = 0;
    for (auto& [node, l] : live) {
      l = k < beats->items.size() && !beats->items[k].is_nil();
      ++k;
    }
  }
  std::vector<RemoteAgent> out;
  for (const auto& [id, node] : *directory) {
    RemoteAgent a{id, node, false, 0};
    if (auto it = agent_seen->find(id); it != agent_seen->end()) a.seen = number(it->second);
    int64_t beat = 0;
    if (auto it = node_seen->find(node); it != node_seen->end()) beat = number(it->second);
    // The agent's stamp is compared with its node's last beat, not with the current time, so the
    // reader's clock plays no part. With a slack of 11 and a last beat at 1000, an agent seen at
    // 989 is live and one seen at 988 is not.
    a.live = live[node] && a.seen + kAgentSeenSlack >= beat;
    out.push_back(std::move(a));
  }
  return out;  // ordered by id: the map was
}

// An empty optional means node_id now holds the name, even if it did before; a string is the other
// id that owns it, and then nothing was written.
Result<std::optional<std::string>> claim(redis::Connection& c, std::string_view node, std::string_view node_id) {
  std::string ttl = std::to_string(kHeartbeatTtl.count()), key = heartbeat_key(node);
  auto r = c.command({"EVAL", kClaimScript, "3", kNodesKey, key, kSeenKey, node, node_id, ttl});
  if (!r) return r.error();
  if (r->is_error()) return Error{r->text};
  if (r->kind == redis::Value::Kind::string) return std::optional<std::string>(std::move(r->text));
  return std::optional<std::string>();
}

// An id left out of later calls is not deleted: its stamp stops moving and falls behind the node's
// beats, until all_entries reports it as not live.
Status publish(redis::Connection& c, std::string_view node, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::vector<std::string_view> args{"EVAL", kPublishScript, "2", kDirectoryKey, kAgentSeenKey, node};
  args.insert(args.end(), ids.begin(), ids.end());
  return check(c.command(args));
}

// Has to be repeated within kHeartbeatTtl, or the key expires and the node counts as gone. When
// another id owns the name, nothing is written and the TAKEN reply becomes the error.
Status beat(redis::Connection& c, std::string_view node, std::string_view node_id) {
  std::string ttl = std::to_string(kHeartbeatTtl.count()), key = heartbeat_key(node);
  return check(c.command({"EVAL", kBeatScript, "3", kNodesKey, key, kSeenKey, node, node_id, ttl}));
}

Status stop_beating(redis::Connection& c, std::string_view node, std::string_view node_id) {
  std::string key = heartbeat_key(node);
  return check(c.command({"EVAL", kStopScript, "3", kNodesKey, key, kSeenKey, node, node_id}));
}

// Returns the entry id Redis generates for "*", not message_id, which travels as a field.
Result<std::string> add_to_stream(redis::Connection& c, std::string_view node, std::string_view message_id,
                                  std::string_view target, std::string_view sender, std::string_view body,
                                  std::string_view from_node) {
  auto r = c.command({"XADD", stream_key(node), "*", "id", message_id, "target", target, "sender", sender, "body", body,
                      "node", from_node});
  if (!r) return r.error();
  if (r->kind != redis::Value::Kind::string) return Error{r->is_error() ? r->text : "XADD gave no entry id"};
  return std::move(r->text);
}

}  // namespace vesk::relay

#include "relay/directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/ids.h"
#include "foundation/edit_distance.h"
#include "foundation/text.h"

namespace vesk::relay {

namespace {

// The heartbeat key is built inside the scripts from the same prefix.
constexpr std::string_view kNodePrefix = "vesk:node:";
constexpr std::string_view kNodesKey = "vesk:nodes";
constexpr std::string_view kSeenKey = "vesk:seen";
constexpr std::string_view kAgentSeenKey = "vesk:agent-seen";
constexpr std::string_view kSinceKey = "vesk:node-since";
// An agent counts as running while its node saw it at the node's last beats.
constexpr int64_t kAgentSeenSlack = kHeartbeatEvery.count() + 1;

// The node, whether it beats, and when it last did, in one round trip.
constexpr std::string_view kPlaceScript =
    "local n = redis.call('HGET', KEYS[1], ARGV[1]) "
    "if not n then return false end "
    "return {n, redis.call('EXISTS', ARGV[2] .. n), redis.call('HGET', KEYS[2], n) or ''}";

// The name belongs to the node id that has held it longest: the first to
// claim it, whose first claim (server time, kept in Redis and in its home)
// is the oldest. A home that held it before another took it while Redis had
// lost its data takes it back (so does one against an owner whose first
// claim Redis does not know any more). Times come from the server's clock, the one
// clock every node shares, in milliseconds; two first claims in the same
// millisecond go to the lower node id. Returns {1, since} when the name is
// this node id's, {0, owner} when another's.
constexpr std::string_view kClaimScript =
    "local owner = redis.call('HGET', KEYS[1], ARGV[1]) "
    "if owner and owner ~= ARGV[2] then "
    "  local theirs = tonumber(redis.call('HGET', KEYS[4], ARGV[1]) or '') "
    "  local mine = tonumber(ARGV[4]) "
    "  local older = mine and (not theirs or mine < theirs or (mine == theirs and ARGV[2] < owner)) "
    "  if not older then return {0, owner} end "
    "end "
    "local since = redis.call('HGET', KEYS[4], ARGV[1]) "
    "if owner ~= ARGV[2] or not since then "
    "  local t = redis.call('TIME') "
    "  since = tonumber(ARGV[4]) and ARGV[4] or (t[1] .. string.format('%03d', math.floor(tonumber(t[2]) / 1000))) "
    "  redis.call('HSET', KEYS[4], ARGV[1], since) "
    "end "
    "redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) "
    "redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3]) "
    "redis.call('HSET', KEYS[3], ARGV[1], redis.call('TIME')[1]) "
    "return {1, since}";

// A name whose owner is gone from Redis (it lost its data) is claimed again.
constexpr std::string_view kBeatScript =
    "local owner = redis.call('HGET', KEYS[1], ARGV[1]) "
    "if owner and owner ~= ARGV[2] then return redis.error_reply('TAKEN ' .. owner) end "
    "if not owner then redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) end "
    "redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3]) "
    "redis.call('HSET', KEYS[3], ARGV[1], redis.call('TIME')[1]) "
    "return 1";

// The heartbeat is deleted only while it still holds this node id, so a relay that stops late
// cannot remove the beat of another that has the name by then. The owner in vesk:nodes stays, and
// the last-seen time is stamped once more, so the node's idle time counts from its stop.
constexpr std::string_view kStopScript =
    "if redis.call('GET', KEYS[2]) == ARGV[2] then redis.call('DEL', KEYS[2]) end "
    "if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then "
    "  redis.call('HSET', KEYS[3], ARGV[1], redis.call('TIME')[1]) "
    "end "
    "return 1";

constexpr std::string_view kMailboxPrefix = "vesk:mailbox:";
constexpr std::string_view kStreamPrefix = "vesk:stream:";
constexpr std::string_view kMarkerPrefix = "vesk:marker:";

// The mark lives as long as an idle node's other keys.
constexpr std::string_view kMarkScript =
    "local had = redis.call('EXISTS', KEYS[1]) "
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) "
    "return had";

// An old-form stream goes once it holds nothing and nothing of it is pending.
constexpr std::string_view kKeepOldScript =
    "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end "
    "if redis.call('XLEN', KEYS[1]) > 0 then return 1 end "
    "local ok, groups = pcall(redis.call, 'XINFO', 'GROUPS', KEYS[1]) "
    "if ok then for _, g in ipairs(groups) do "
    "  for i = 1, #g, 2 do if g[i] == 'pending' and g[i + 1] > 0 then return 1 end end "
    "end end "
    "redis.call('DEL', KEYS[1]) "
    "return 0";

// ARGV: the age limit (s), the mailbox, heartbeat and stream prefixes.
constexpr std::string_view kForgetScript =
    "local now = tonumber(redis.call('TIME')[1]) "
    "local limit = tonumber(ARGV[1]) "
    "local function drop_if_empty(key) "
    "  if redis.call('EXISTS', key) == 1 and redis.call('XLEN', key) == 0 then redis.call('DEL', key) end "
    "end "
    "local gone = 0 "
    "local seen = redis.call('HGETALL', KEYS[1]) "
    "for i = 1, #seen, 2 do "
    "  if now - (tonumber(seen[i + 1]) or 0) > limit then "
    "    redis.call('HDEL', KEYS[1], seen[i]) "
    "    redis.call('HDEL', KEYS[2], seen[i]) "
    "    drop_if_empty(ARGV[2] .. seen[i]) "
    "    gone = gone + 1 "
    "  end "
    "end "
    "local nodes = redis.call('HGETALL', KEYS[3]) "
    "for i = 1, #nodes, 2 do "
    "  local n = nodes[i] "
    "  if now - (tonumber(nodes[i + 1]) or 0) > limit and redis.call('EXISTS', ARGV[3] .. n) == 0 then "
    "    redis.call('HDEL', KEYS[3], n) "
    "    redis.call('HDEL', KEYS[4], n) "
    "    drop_if_empty(ARGV[4] .. n) "
    "  end "
    "end "
    "return gone";

// Places the ids on the node and stamps them as seen running now.
constexpr std::string_view kPublishScript =
    "local now = redis.call('TIME')[1] "
    "for i = 2, #ARGV do "
    "  redis.call('HSET', KEYS[1], ARGV[i], ARGV[1]) "
    "  redis.call('HSET', KEYS[2], ARGV[i], now) "
    "end "
    "return #ARGV - 1";

// A command can fail in two ways: the call itself fails, or Redis answers with an error, such as
// the TAKEN reply of kBeatScript. Both become a failed Status; the value of any other reply is
// dropped.
Status check(const Result<redis::Value>& r) {
  if (!r) return r.error();
  if (r.value().is_error()) return Error{r.value().text};
  return {};
}

// Epoch seconds as Redis keeps them; 0 for anything else.
int64_t number(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && v >= 0 ? v : 0;
}

// HGETALL's reply as a map.
Result<std::map<std::string, std::string>> hash(redis::Connection& c, std::string_view key) {
  auto all = c.command({"HGETALL", key});
  if (!all) return all.error();
  if (all->is_error()) return Error{all->text};
  std::map<std::string, std::string> out;
  // The reply is a flat list of field, value, field, value. Testing i + 1 against the size drops
  // an unpaired last item instead of reading past the end.
  for (size_t i = 0; i + 1 < all->items.size(); i += 2) out[all->items[i].text] = all->items[i + 1].text;
  return out;
}

}  // namespace

bool plain_name(std::string_view text) { return valid_utf8(text) && is_plain_id(text); }

std::string shown_value(std::string_view text) {
  constexpr size_t kMost = 80;
  std::string out = escape_controls(repair_utf8(text.substr(0, kMost)));
  return text.size() > kMost ? out + "..." : out;
}

std::string heartbeat_key(std::string_view node) { return fmt::format("{}{}", kNodePrefix, node); }
std::string stream_key(std::string_view node) { return fmt::format("{}{}", kStreamPrefix, node); }
std::string mailbox_key(std::string_view id) { return fmt::format("{}{}", kMailboxPrefix, id); }

namespace {

std::optional<Placement> placement_of(const redis::Value& v) {
  if (v.kind != redis::Value::Kind::array || v.items.size() != 3 || !plain_name(v.items[0].text)) return std::nullopt;
  return Placement{v.items[0].text, v.items[1].integer == 1, number(v.items[2].text)};
}

// The heartbeat prefix travels as an argument because the node, and with it the key, is known only
// after the script's first HGET. The list holds views, so id has to outlive the call that sends
// it.
std::vector<std::string_view> place_command(std::string_view id) {
  return {"EVAL", kPlaceScript, "2", kDirectoryKey, kSeenKey, id, kNodePrefix};
}

// The "*" leaves the entry id to Redis. The result only views its arguments, the key included, so
// they must all live until the command is sent.
std::vector<std::string_view> xadd_command(const std::string& key, std::string_view message_id,
                                           std::string_view target, std::string_view sender, std::string_view body,
                                           std::string_view from_node) {
  return {"XADD", key, "*", "id", message_id, "target", target, "sender", sender, "body", body, "node", from_node};
}

// A successful XADD answers with the new id as a string. Any other kind is a failure, told in
// Redis's own words when it is an error reply.
Result<std::string> entry_id(const Result<redis::Value>& r) {
  if (!r) return r.error();
  if (r->kind != redis::Value::Kind::string) return Error{r->is_error() ? r->text : "XADD gave no entry id"};
  return r->text;
}

// Lowercase ASCII: a difference of case alone counts as one edit in all.
std::string folded(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Edit distance (insert, delete, replace), given up past `limit`.
size_t edits(std::string_view a, std::string_view b, size_t limit) {
  // The distance is never less than the difference in length, so lengths 3 and 6 with a limit of 2
  // give 3 at once, without the full comparison.
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  return edit_distance(a, b);
}

}  // namespace

// An id that no node announced is a success that holds nullopt; an Error means the question itself
// failed.
Result<std::optional<Placement>> place(redis::Connection& c, std::string_view id) {
  auto r = c.command(place_command(id));
  if (!r) return r.error();
  if (r->is_error()) return Error{r->text};
  return placement_of(*r);
}

Result<Mailed> mail(redis::Connection& c, std::string_view message_id, std::string_view target,
                    std::string_view sender, std::string_view body, std::string_view from_node) {
  std::string key = mailbox_key(target);
  // Replies come in the order of the commands: [0] is the XADD's entry id, [1] the placement.
  auto replies = c.pipeline({xadd_command(key, message_id, target, sender, body, from_node), place_command(target)});
  if (!replies) return replies.error();
  auto xid = entry_id((*replies)[0]);
  if (!xid) return xid.error();
  Mailed out{std::move(*xid), std::nullopt};
  // The message is in the mailbox by now, so a failed lookup only leaves placed empty. Returning
  // an error here would make a stored message look unsent.
  if (!(*replies)[1].is_error()) out.placed = placement_of((*replies)[1]);
  return out;
}

Result<std::vector<std::string>> known_ids(redis::Connection& c) {
  auto r = c.command({"HKEYS", kDirectoryKey});
  if (!r) return r.error();
  if (r->is_error()) return Error{r->text};
  std::vector<std::string> out;
  for (auto& v : r->items)
    if (plain_name(v.text)) out.push_back(std::move(v.text));
  return out;
}

std::vector<std::string> close_ids(std::string_view id, const std::vector<std::string>& known) {
  constexpr size_t kMostEdits = 2;
  std::string want = folded(id);
  std::vector<std::pair<size_t, std::string>> near;
  for (const auto& k : known) {
    // This compares the raw text, so a known id that differs from `id` only in case is still
    // offered; both sides are folded below, which gives it distance 0.
    if (k == id) continue;
    // Example: `ab` and `cd` are 2 edits apart, within the limit but not below the longer length
    // of 2, so the pair is dropped. `agent1` and `agent2` are 1 apart and stay.
    size_t d = edits(want, folded(k), kMostEdits);
    // One edit makes any two one-letter ids alike: short ids need more in common.
    if (d <= kMostEdits && d < std::max(want.size(), k.size())) near.emplace_back(d, k);
  }
  // Pairs sort by distance and then by id, so equally close ids come out in a fixed order whatever
  // the order of `known`.
  std::sort(near.begin(), near.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < near.size() && i < 3; ++i) out.push_back(near[i].second);
  return out;
}

Status open_mailboxes(redis::Connection& c, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::vector<std::string> keys;
  for (const auto& id : ids) keys.push_back(mailbox_key(id));
  std::vector<std::vector<std::string_view>> commands;
  for (const auto& key : keys) commands.push_back({"XGROUP", "CREATE", key, kGroup, "0", "MKSTREAM"});
  auto replies = c.pipeline(commands);
  if (!replies) return replies.error();
  // A Redis out of memory makes no group; the ones that exist already are read.
  for (const auto& v : *replies)
    if (v.is_error() && !v.text.starts_with("BUSYGROUP") && !v.text.starts_with("OOM")) return Error{v.text};
  return {};
}

Result<bool> open_old_stream(redis::Connection& c, std::string_view node) {
  std::string key = stream_key(node);
  auto exists = c.command({"EXISTS", key});
  if (!exists) return exists.error();
  if (exists->is_error()) return Error{exists->text};
  if (exists->integer != 1) return false;
  // There is no MKSTREAM here, so this never brings an old-form stream into being. If the key
  // vanishes after the EXISTS check, Redis answers with an error and that is returned.
  auto group = c.command({"XGROUP", "CREATE", key, kGroup, "0"});
  if (!group) return group.error();
  if (group->is_error() && !group->text.starts_with("BUSYGROUP")) return Error{group->text};
  return true;
}

// Test and deletion share one script, so a message added by another node cannot arrive between
// them and be deleted. The script looks beyond XLEN because an entry removed from a stream can
// still be pending in a group.
Result<bool> keep_old_stream(redis::Connection& c, std::string_view node) {
  auto r = c.command({"EVAL", kKeepOldScript, "1", stream_key(node)});
  if (!r) return r.error();
  if (r->is_error()) return Error{r->text};
  return r->integer == 1;
}

// The script looks for the key before it sets it, so the answer describes the time before this
// call: the first call for a node id gives false, later ones true while the key survives. Each
// call starts the key's 30 days afresh.
Result<bool> mark(redis::Connection& c, std::string_view node_id) {
  std::string key = fmt::format("{}{}", kMarkerPrefix, node_id), ttl = std::to_string(kForgetAfter.count());
  auto r = c.command({"EVAL", kMarkScript, "1", key, node_id, ttl});
  if (!r) return r.error();
  if (r->is_error()) return Error{r->text};
  return r->integer == 1;
}

// An id goes when its stamp is more than 2,592,000 seconds (30 days) old; a node must also have no
// heartbeat key. A stamp that is not a number counts as 0, and so as idle. Ids are found through
// vesk:agent-seen, so a directory entry without a stamp there is left alone.
Result<int64_t> forget_idle(redis::Connection& c) {
  std::string limit = std::to_string(kForgetAfter.count());
  // The script knows its hashes by position alone: ids are dropped from KEYS[1] and KEYS[2], nodes
  // from KEYS[3] and KEYS[4]. The order here must match, or entries would be deleted from the
  // wrong hash.
  auto r = c.command({"EVAL", kForgetScript, "4", kAgentSeenKey, kDirectoryKey, kSeenKey, kNodesKey, limit,
                      kMailboxPrefix, kNodePrefix, kStreamPrefix});
  if (!r) return r.error();
  if (r->is_error()) return Error{r->text};
  return r->integer;
}

Result<std::vector<RemoteAgent>> all_entries(redis::Connection& c, std::vector<std::string>* odd) {
  auto directory = hash(c, kDirectoryKey);
  if (!directory) return directory.error();
  // An id that is no plain id names no listener, and a node that is no plain
  // name no relay: both were written by something else.
  for (auto it = directory->begin(); it != directory->end();) {
    if (plain_name(it->first) && plain_name(it->second)) {
      ++it;
      continue;
    }
    if (odd)
      odd->push_back(fmt::format("the directory entry '{}' -> '{}' (not a plain id and node)", shown_value(it->first),
                                 shown_value(it->second)));
    it = directory->erase(it);
  }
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
    a.live = live[node] && a.seen + kAgentSeenSlack >= beat;
    out.push_back(std::move(a));
  }
  return out;  // ordered by id: the map was
}

Result<Claimed> claim(redis::Connection& c, std::string_view node, std::string_view node_id,
                      std::optional<int64_t> held_since) {
  std::string ttl = std::to_string(kHeartbeatTtl.count()), key = heartbeat_key(node);
  std::string since = held_since ? std::to_string(*held_since) : "";
  auto r = c.command({"EVAL", kClaimScript, "4", kNodesKey, key, kSeenKey, kSinceKey, node, node_id, ttl, since});
  if (!r) return r.error();
  if (r->is_error()) return Error{r->text};
  if (r->kind != redis::Value::Kind::array || r->items.size() != 2) return Error{"the claim gave no answer"};
  Claimed out;
  if (r->items[0].integer == 1) {
    out.since = number(r->items[1].text);
  } else {
    out.owner = r->items[1].text;
  }
  return out;
}

Status publish(redis::Connection& c, std::string_view node, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  // The node is ARGV[1] and the ids start at ARGV[2], which is why the script loops from 2. An id
  // that another node published before moves to this one: the last to publish wins.
  std::vector<std::string_view> args{"EVAL", kPublishScript, "2", kDirectoryKey, kAgentSeenKey, node};
  args.insert(args.end(), ids.begin(), ids.end());
  return check(c.command(args));
}

// Where claim returns another owner as a value, this gives a failed Status and leaves the
// heartbeat as it was. With beats kHeartbeatEvery apart, a key set at second 0 lives until 10, so
// those at 3 and 6 may fail and the one at 9 still renews it in time.
Status beat(redis::Connection& c, std::string_view node, std::string_view node_id) {
  std::string ttl = std::to_string(kHeartbeatTtl.count()), key = heartbeat_key(node);
  return check(c.command({"EVAL", kBeatScript, "3", kNodesKey, key, kSeenKey, node, node_id, ttl}));
}

Status stop_beating(redis::Connection& c, std::string_view node, std::string_view node_id) {
  std::string key = heartbeat_key(node);
  return check(c.command({"EVAL", kStopScript, "3", kNodesKey, key, kSeenKey, node, node_id}));
}

// The temporary string from stream_key lives until the whole return expression is done, which
// covers the sending of the views that point into it.
Result<std::string> add_to_stream(redis::Connection& c, std::string_view node, std::string_view message_id,
                                  std::string_view target, std::string_view sender, std::string_view body,
                                  std::string_view from_node) {
  return entry_id(c.command(xadd_command(stream_key(node), message_id, target, sender, body, from_node)));
}

Result<std::string> add_to_mailbox(redis::Connection& c, std::string_view message_id, std::string_view target,
                                   std::string_view sender, std::string_view body, std::string_view from_node) {
  return entry_id(c.command(xadd_command(mailbox_key(target), message_id, target, sender, body, from_node)));
}

}  // namespace vesk::relay

#include "vesk/relay/directory.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace vesk::relay {

namespace {

// The heartbeat key is built inside the scripts from the same prefix.
constexpr std::string_view kNodePrefix = "vesk:node:";

// HGET and the heartbeat check in one round trip.
constexpr std::string_view kPlaceScript =
    "local n = redis.call('HGET', KEYS[1], ARGV[1]) "
    "if n and redis.call('EXISTS', ARGV[2] .. n) == 1 then return n end "
    "return false";

// Deletes the field only while it names this node.
constexpr std::string_view kWithdrawScript =
    "local gone = 0 "
    "for i = 2, #ARGV do "
    "  if redis.call('HGET', KEYS[1], ARGV[i]) == ARGV[1] then gone = gone + redis.call('HDEL', KEYS[1], ARGV[i]) end "
    "end "
    "return gone";

Status check(const Result<redis::Value>& r) {
  if (!r) return r.error();
  if (r.value().is_error()) return Error{r.value().text};
  return {};
}

}  // namespace

std::string heartbeat_key(std::string_view node) { return fmt::format("{}{}", kNodePrefix, node); }
std::string stream_key(std::string_view node) { return fmt::format("vesk:stream:{}", node); }

Result<std::optional<std::string>> place(redis::Connection& c, std::string_view id) {
  auto r = c.command({"EVAL", kPlaceScript, "1", kDirectoryKey, id, kNodePrefix});
  if (!r) return r.error();
  if (r->is_error()) return Error{r->text};
  if (r->kind != redis::Value::Kind::string) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->text));
}

Result<std::vector<RemoteAgent>> live_entries(redis::Connection& c) {
  auto all = c.command({"HGETALL", kDirectoryKey});
  if (!all) return all.error();
  if (all->is_error()) return Error{all->text};
  std::map<std::string, bool> nodes;
  for (size_t i = 1; i < all->items.size(); i += 2) nodes[all->items[i].text] = false;
  if (!nodes.empty()) {
    std::vector<std::string> keys;
    for (const auto& [node, live] : nodes) keys.push_back(heartbeat_key(node));
    std::vector<std::string_view> args{"MGET"};
    args.insert(args.end(), keys.begin(), keys.end());
    auto beats = c.command(args);
    if (!beats) return beats.error();
    if (beats->is_error()) return Error{beats->text};
    size_t k = 0;
    for (auto& [node, live] : nodes) {
      live = k < beats->items.size() && !beats->items[k].is_nil();
      ++k;
    }
  }
  std::vector<RemoteAgent> out;
  for (size_t i = 0; i + 1 < all->items.size(); i += 2)
    if (nodes[all->items[i + 1].text]) out.push_back({all->items[i].text, all->items[i + 1].text});
  std::sort(out.begin(), out.end(), [](const RemoteAgent& a, const RemoteAgent& b) { return a.id < b.id; });
  return out;
}

Result<std::vector<std::string>> entries_of(redis::Connection& c, std::string_view node) {
  auto all = c.command({"HGETALL", kDirectoryKey});
  if (!all) return all.error();
  if (all->is_error()) return Error{all->text};
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < all->items.size(); i += 2)
    if (all->items[i + 1].text == node) out.push_back(all->items[i].text);
  return out;
}

Status publish(redis::Connection& c, std::string_view node, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::vector<std::string_view> args{"HSET", kDirectoryKey};
  for (const auto& id : ids) {
    args.push_back(id);
    args.push_back(node);
  }
  return check(c.command(args));
}

Status withdraw(redis::Connection& c, std::string_view node, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::vector<std::string_view> args{"EVAL", kWithdrawScript, "1", kDirectoryKey, node};
  args.insert(args.end(), ids.begin(), ids.end());
  return check(c.command(args));
}

Status beat(redis::Connection& c, std::string_view node) {
  std::string ttl = std::to_string(kHeartbeatTtl.count());
  return check(c.command({"SET", heartbeat_key(node), "1", "EX", ttl}));
}

Status stop_beating(redis::Connection& c, std::string_view node) { return check(c.command({"DEL", heartbeat_key(node)})); }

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

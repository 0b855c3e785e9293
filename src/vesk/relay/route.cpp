// The sender's road to another machine: what send_to_agent does with a
// message for an id that no listener here registered.
#include <fmt/format.h>

#include <mutex>

#include "common/base/clock.h"
#include "common/base/ids.h"
#include "foundation/text.h"
#include "common/veskery/layout.h"
#include "vesk/console/console.h"
#include "vesk/poll/wire.h"
#include "vesk/relay/outbox.h"
#include "vesk/relay/relay.h"

namespace vesk::relay {

namespace {

// Connections this process keeps to Redis between its sends: a program that
// sends many messages (a server, the benchmark's threads) connects once per
// thread at a time, not once per message. `vesk send` sends one and exits.
class Pool {
 public:
  std::optional<redis::Connection> take(const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (it->first == key) {
        redis::Connection c = std::move(it->second);
        idle_.erase(it);
        return c;
      }
    return std::nullopt;
  }
  void give(const std::string& key, redis::Connection c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kKept) idle_.emplace_back(key, std::move(c));
  }

 private:
  static constexpr size_t kKept = 16;
  std::mutex mu_;
  std::vector<std::pair<std::string, redis::Connection>> idle_;
};

Pool& pool() {
  static Pool p;
  return p;
}

// A connection for one send, from the pool or new; back to the pool at the
// end unless it broke.
struct Lease {
  std::string key;
  std::optional<redis::Connection> conn;
  bool pooled = false;
  ~Lease() {
    if (conn && !conn->broken()) pool().give(key, std::move(*conn));
  }
};

// What Redis said to this sender, for its line.
struct Answer {
  bool refused = false;
  std::string text;
};

std::string answer_text(const Answer& a, const Settings& s) {
  return a.refused ? fmt::format("Redis at {} refused this sender: {}", redis::address_text(s.address), a.text)
                   : fmt::format("Redis at {} cannot be reached: {}", redis::address_text(s.address), a.text);
}

// The message waits in the outbox for the relay of this home to forward it.
Routed hold(const Files& files, const Settings& s, std::string_view mid, std::string_view target,
            std::string_view sender, std::string_view body, const std::string& why) {
  auto db = open_outbox(files);
  if (!db || !store_outbox(*db, mid, target, sender, body)) return {};
  raise_outbox_flag(files);
  std::string note = fmt::format("vesk send: {}; the message waits in {} until the relay forwards it", why,
                                 path_text(files.outbox()));
  if (!relay_running(files))
    note += fmt::format("\nvesk send: no relay runs in {}: start one with `vesk relay --redis {} --node {}`",
                        path_text(home_path()), s.url, s.node);
  return {SendOutcome::held, std::move(note)};
}

}  // namespace

Routed route_remote(std::string_view target_id, std::string_view sender_id, std::string_view body,
                    std::string_view message_id) {
  Files files = home_files();
  auto s = load_settings(files);
  if (!s) return {};
  // What no listener could take is not sent anywhere; the local road spools it.
  if (!valid_utf8(body) || wire_text(sender_id, body).size() > kMaxFrameBytes) return {};
  std::string mid = message_id.empty() ? new_message_id() : std::string(message_id);
  Answer answer;
  std::optional<Placement> placed;
  Lease lease{s->url + '\n' + s->password.value_or(""), std::nullopt, false};
  lease.conn = pool().take(lease.key);
  lease.pooled = lease.conn.has_value();
  auto fresh = [&] {
    Link link = connect(*s, false);
    lease.conn = std::move(link.conn);
    lease.pooled = false;
    if (!lease.conn) answer = {link.reach == Reach::refused, link.problem};
  };
  if (!lease.conn) fresh();
  if (lease.conn) {
    auto p = place(*lease.conn, target_id);
    // A kept connection may have gone stale since (Redis restarted): once
    // more on a new one.
    if (!p && lease.pooled && lease.conn->broken()) {
      fresh();
      if (lease.conn) p = place(*lease.conn, target_id);
    }
    if (lease.conn && p && !p->has_value())
      return {std::nullopt, fmt::format("vesk send: no node of the relay knows {}: no listener of that id has run "
                                        "on any machine; the message waits in its spool here",
                                        target_id)};
    if (lease.conn && p) {
      placed = std::move(**p);
    } else if (lease.conn) {
      answer = {!lease.conn->broken(), p.error().text};
    }
  }
  if (placed) {
    if (placed->node == s->node) return {};
    // Messages held before this one go first: while the outbox holds any,
    // this one joins it behind them.
    if (int64_t waiting = outbox_waiting(files))
      return hold(files, *s, mid, target_id, sender_id, body,
                  fmt::format("{} message(s) held earlier wait to be forwarded first", waiting));
    auto added = add_to_stream(*lease.conn, placed->node, mid, target_id, sender_id, body, s->node);
    if (added) {
      if (placed->live) return {SendOutcome::relayed, ""};
      std::string since = placed->node_seen ? fmt::format(" since {}", iso_local_time(placed->node_seen)) : "";
      return {SendOutcome::relayed,
              fmt::format("vesk send: the node {} of {} is away{}; the message waits in Redis until its relay is back",
                          placed->node, target_id, since)};
    }
    trace(fmt::format("[SEND] XADD for {} on {} failed: {}\n", target_id, placed->node, added.error().text));
    answer = {!lease.conn->broken(), added.error().text};
  }
  // Redis cannot be reached (or did not take the message): the directory the
  // relay saw last decides whether the target lives elsewhere.
  std::optional<std::string> remote = placed ? std::optional(placed->node) : cached_node(files, target_id);
  if (!remote)
    return {std::nullopt, fmt::format("vesk send: {}, and the directory the relay saw last has no node for {}; the "
                                      "message waits in its spool here",
                                      answer_text(answer, *s), target_id)};
  if (*remote == s->node) return {};
  return hold(files, *s, mid, target_id, sender_id, body,
              fmt::format("{} is on node {} and {}", target_id, *remote, answer_text(answer, *s)));
}

RemoteRoute remote_route(std::string* note) {
  return [note](std::string_view target, std::string_view sender, std::string_view body, std::string_view mid) {
    Routed r = route_remote(target, sender, body, mid);
    if (note) *note = std::move(r.note);
    return r.outcome;
  };
}

std::optional<RemoteAgents> remote_agents() {
  auto s = load_settings(home_files());
  if (!s) return std::nullopt;
  RemoteAgents out;
  out.node = s->node;
  Link link = connect(*s, true);
  if (!link.conn) {
    out.problem = fmt::format("Redis at {}: {}", redis::address_text(s->address), link.problem);
    return out;
  }
  auto all = all_entries(*link.conn);
  if (!all) {
    out.problem = all.error().text;
    return out;
  }
  for (auto& e : *all)
    if (e.node != s->node) out.agents.push_back(std::move(e));
  return out;
}

}  // namespace vesk::relay

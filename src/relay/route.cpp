// The sender's road to another machine: what send_to_agent does with a
// message for an id that has no live listener here, when a relay is set up
// in this home: the message goes to the id's mailbox in Redis, or, while
// Redis cannot take it, to the outbox the relay forwards.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "base/clock.h"
#include "base/ids.h"
#include "console/console.h"
#include "foundation/text.h"
#include "message/wire.h"
#include "platform/fs.h"
#include "relay/outbox.h"
#include "relay/relay.h"
#include "storage/veskery/layout.h"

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

// `vesk relay` as it was started here, every option included.
std::string relay_command(const Settings& s) {
  std::string cmd = fmt::format("vesk relay --redis {} --node {}", s.url, s.node);
  if (s.password_file) cmd += fmt::format(" --password-file {}", path_text(*s.password_file));
  return cmd;
}

// The message waits in the outbox for the relay of this home to forward it.
Routed hold(const Files& files, const Settings& s, std::string_view mid, std::string_view target,
            std::string_view sender, std::string_view body, const std::string& why) {
  auto db = open_outbox(files);
  if (!db || !store_outbox(*db, mid, target, sender, body)) return {};
  raise_behind(files, target);
  raise_outbox_flag(files);
  std::string note = fmt::format("vesk send: {}; the message waits in {} until the relay forwards it", why,
                                 path_text(files.outbox()));
  if (!relay_running(files))
    note += fmt::format("\nvesk send: no relay runs in {}: start one with `{}`", path_text(home_path()),
                        relay_command(s));
  return {SendOutcome::held, std::move(note)};
}

// What the sender is told about a message now in its target's mailbox.
std::string mailed_note(redis::Connection& c, const Settings& s, std::string_view target,
                        const std::optional<Placement>& placed) {
  if (placed) {
    if (placed->live || placed->node == s.node) return "";
    std::string since = placed->node_seen ? fmt::format(" since {}", iso_local_time(placed->node_seen)) : "";
    return fmt::format("vesk send: the node {} of {} is away{}; the message waits in Redis until its relay is back",
                       placed->node, target, since);
  }
  std::string note = fmt::format(
      "vesk send: no listener of {} has been seen yet; the message waits in its mailbox in Redis until one starts",
      target);
  if (auto known = known_ids(c); known) {
    auto near = close_ids(target, *known);
    if (!near.empty()) note += fmt::format("\nvesk send: did you mean {}?", fmt::join(near, ", "));
  }
  return note;
}

}  // namespace

Routed route_remote(std::string_view target_id, std::string_view sender_id, std::string_view body,
                    std::string_view message_id, bool live_here) {
  if (!valid_utf8(target_id) || !is_plain_id(target_id)) return {};
  Files files = home_files();
  // A listener here with nothing from here waiting in its mailbox: the local
  // road (one look at a file).
  if (live_here && !platform::exists(files.behind(target_id))) return {};
  auto s = load_settings(files);
  if (!s) return {};
  // What no listener could take is not sent anywhere; the local road spools it.
  if (!valid_utf8(body) || wire_text(sender_id, body).size() > kMaxFrameBytes) return {};
  // Raised before the message goes: the relay lowers it only once it has
  // read the mailbox to its end a while after the flag was last raised.
  raise_behind(files, target_id);
  std::string mid = message_id.empty() ? new_message_id() : std::string(message_id);
  // Messages held before this one go first: while the outbox holds any,
  // this one joins it behind them.
  if (int64_t waiting = outbox_waiting(files))
    return hold(files, *s, mid, target_id, sender_id, body,
                fmt::format("{} message(s) held earlier wait to be forwarded first", waiting));
  Answer answer;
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
    auto mailed = mail(*lease.conn, mid, target_id, sender_id, body, s->node);
    // A kept connection may have gone stale since (Redis restarted): once
    // more on a new one.
    if (!mailed && lease.pooled && lease.conn->broken()) {
      fresh();
      if (lease.conn) mailed = mail(*lease.conn, mid, target_id, sender_id, body, s->node);
    }
    if (lease.conn && mailed)
      return {SendOutcome::relayed, mailed_note(*lease.conn, *s, target_id, mailed->placed)};
    if (lease.conn) {
      trace(fmt::format("[SEND] XADD for {} failed: {}\n", target_id, mailed.error().text));
      answer = {!lease.conn->broken(), mailed.error().text};
    }
  }
  // Redis cannot be reached or did not take the message: the relay of this
  // home forwards it from the outbox.
  return hold(files, *s, mid, target_id, sender_id, body,
              fmt::format("{} has no listener here and {}", target_id, answer_text(answer, *s)));
}

RemoteRoute remote_route(std::string* note) {
  return [note](std::string_view target, std::string_view sender, std::string_view body, std::string_view mid,
                bool live_here) {
    Routed r = route_remote(target, sender, body, mid, live_here);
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

#include "vesk/relay/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/foundation/fatal.h"
#include "common/base/ids.h"
#include "common/foundation/text.h"
#include "common/base/version.h"
#include "common/registry/registry.h"
#include "common/veskery/layout.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/net.h"
#include "platform/process.h"
#include "vesk/poll/console.h"
#include "vesk/poll/wire.h"
#include "vesk/relay/outbox.h"

namespace vesk::relay {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectTimeout{2000};
// Longer than the blocking read below, which the server ends itself.
constexpr std::chrono::milliseconds kReplyTimeout{5000};
// How long one XREADGROUP waits for entries: the stop flag, the registry scan
// and the heartbeat are looked at between reads.
constexpr std::chrono::milliseconds kReadBlock{500};
constexpr std::chrono::milliseconds kScanEvery{1000};
constexpr std::chrono::milliseconds kOutboxEvery{1000};
constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kLongestPause{30000};
constexpr int kBatch = 100;

// Set while the relay hands a message to a listener of this machine: that
// send must stay local, whatever the directory says.
thread_local bool t_delivering_here = false;

fs::path relay_dir_path() { return home_path() / "relay"; }

// ---- settings ----------------------------------------------------------------

Status save_settings(const fs::path& dir, const Settings& s) {
  if (auto st = platform::create_dirs(dir); !st) return st;
  nlohmann::ordered_json doc{{"url", s.url}, {"node", s.node}};
  if (auto st = platform::write_file(dir / "config.json", doc.dump(2) + "\n"); !st) return st;
  fs::path pw = dir / "password";
  if (!s.password) {
    platform::remove_file(pw);
    return {};
  }
  if (auto st = platform::make_private_file(pw, true); !st) return st;
  return platform::write_file(pw, *s.password);
}

// What the relay of this home left for its senders; none when no relay ran here.
std::optional<Settings> load_settings(const fs::path& dir) {
  fs::path config = dir / "config.json";
  if (!platform::exists(config)) return std::nullopt;
  auto text = platform::read_file(config);
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("url") || !doc["url"].is_string() || !doc.contains("node") ||
      !doc["node"].is_string())
    return std::nullopt;
  Settings s;
  s.url = doc["url"].get<std::string>();
  s.node = doc["node"].get<std::string>();
  auto address = redis::parse_url(s.url);
  if (!address) return std::nullopt;
  s.address = std::move(*address);
  if (auto pw = platform::read_file(dir / "password")) s.password = std::move(*pw);
  return s;
}

// ---- connecting --------------------------------------------------------------

enum class Reach { ok, unreachable, refused };

struct Link {
  Reach reach = Reach::unreachable;
  std::optional<redis::Connection> conn;
  std::string problem;
};

// Connects, authenticates and selects the database. With `ping`, a server
// that wants a password nobody gave is told apart from one that cannot be
// reached (senders skip it: their next command fails the same way).
Link connect(const Settings& s, bool ping) {
  Link link;
  auto conn = redis::Connection::open(s.address, kConnectTimeout, kReplyTimeout);
  if (!conn) {
    link.problem = conn.error().text;
    return link;
  }
  auto ask = [&](const std::vector<std::string_view>& args) -> bool {
    auto r = conn->command(args);
    if (!r) {
      link.problem = r.error().text;
      return false;
    }
    if (r->is_error()) {
      // A server still reading its append-only file answers LOADING: not yet.
      if (!r->text.starts_with("LOADING")) link.reach = Reach::refused;
      link.problem = r->text;
      return false;
    }
    return true;
  };
  if (s.password) {
    bool ok = s.address.user.empty() ? ask({"AUTH", *s.password}) : ask({"AUTH", s.address.user, *s.password});
    if (!ok) return link;
  }
  if (s.address.db != 0 && !ask({"SELECT", std::to_string(s.address.db)})) return link;
  if (ping && !ask({"PING"})) return link;
  link.reach = Reach::ok;
  link.conn = std::move(*conn);
  return link;
}

// ---- the stream's entries ----------------------------------------------------

struct Entry {
  std::string xid;  // the stream entry id
  std::map<std::string, std::string> fields;
  bool deleted = false;  // still pending, but its content is gone
};

// XREADGROUP's reply: [[key, [[xid, [field, value, ...]] ...]]], or nil.
std::vector<Entry> entries_of_reply(const redis::Value& v) {
  std::vector<Entry> out;
  if (v.kind != redis::Value::Kind::array) return out;
  for (const auto& stream : v.items) {
    if (stream.items.size() != 2) continue;
    for (const auto& e : stream.items[1].items) {
      if (e.items.empty()) continue;
      Entry entry{e.items[0].text, {}, e.items.size() < 2 || e.items[1].is_nil()};
      if (!entry.deleted) {
        const auto& f = e.items[1].items;
        for (size_t i = 0; i + 1 < f.size(); i += 2) entry.fields[f[i].text] = f[i + 1].text;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::string field(const Entry& e, const std::string& name) {
  auto it = e.fields.find(name);
  return it == e.fields.end() ? std::string() : it->second;
}

bool plain_id(std::string_view id) { return valid_utf8(id) && is_plain_id(id); }

// The checks a frame from a peer gets: UTF-8, ids that name no path outside
// the home, and the frame size limit.
std::optional<std::string> entry_problem(const Entry& e) {
  std::string mid = field(e, "id"), target = field(e, "target"), sender = field(e, "sender"), body = field(e, "body");
  if (!is_message_id(mid)) return "its message id is missing or not well-formed";
  if (!plain_id(target)) return "its target is not a plain id";
  if (!sender.empty() && !plain_id(sender)) return "its sender is not a plain id";
  if (!valid_utf8(body)) return "its body is not valid UTF-8";
  if (!fits_a_frame(sender, body)) return "its body is larger than a frame may carry";
  return std::nullopt;
}

SendOutcome deliver_here(std::string_view target, std::string_view sender, std::string_view body,
                         std::string_view message_id) {
  t_delivering_here = true;
  SendOutcome o = send_to_agent(target, sender, body, message_id);
  t_delivering_here = false;
  return o;
}

bool taken(SendOutcome o) { return o == SendOutcome::delivered || o == SendOutcome::spooled; }

// ---- the relay -----------------------------------------------------------------

struct Relay {
  Settings s;
  fs::path dir;
  fs::path veskery;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<sqlite::Database> outbox;
  std::set<std::string> published;       // local ids placed on this node
  // What the cache holds; none until this run wrote it, so a cache left by an
  // earlier run is replaced at the first heartbeat.
  std::optional<std::vector<RemoteAgent>> cached;
  std::set<int64_t> unplaced_warned;     // outbox rows already reported as waiting
  bool ready_once = false;
};

enum class End { stopped, lost, refused };

// Sleeps up to `d`, waking early on a stop.
void nap(const Relay& r, std::chrono::milliseconds d) {
  auto until = Clock::now() + d;
  while (!*r.stop && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
}

std::string pause_text(std::chrono::milliseconds d) {
  return d < 1000ms ? fmt::format("{} ms", d.count()) : fmt::format("{} s", d.count() / 1000);
}

// The ids of live listeners registered in this home.
std::set<std::string> local_ids(const Relay& r) {
  std::set<std::string> ids;
  auto rows = list_agents(r.veskery);
  if (!rows) return ids;
  for (const auto& row : *rows)
    if (row.pid > 0 && platform::process_alive(static_cast<uint64_t>(row.pid))) ids.insert(row.id);
  return ids;
}

// Publishes what changed in the local registry; with `all`, places every
// local id again (after a reconnect, and with each heartbeat, so a Redis that
// lost its data learns them back).
Status sync_directory(Relay& r, redis::Connection& c, bool all) {
  std::set<std::string> now = local_ids(r);
  std::vector<std::string> added, gone;
  for (const auto& id : now)
    if (all || !r.published.count(id)) added.push_back(id);
  for (const auto& id : r.published)
    if (!now.count(id)) gone.push_back(id);
  if (auto st = publish(c, r.s.node, added); !st) return st;
  if (auto st = withdraw(c, r.s.node, gone); !st) return st;
  r.published = std::move(now);
  return {};
}

// Refreshes the heartbeat and the directory cache senders read while Redis is away.
Status heartbeat(Relay& r, redis::Connection& c) {
  if (auto st = beat(c, r.s.node); !st) return st;
  if (auto st = sync_directory(r, c, true); !st) return st;
  auto live = live_entries(c);
  if (!live) return live.error();
  std::vector<RemoteAgent> remote;
  for (auto& e : *live)
    if (e.node != r.s.node) remote.push_back(std::move(e));
  if (remote != r.cached && r.outbox && cache_directory(*r.outbox, remote)) r.cached = std::move(remote);
  return {};
}

// Sends on what senders left in the outbox. A row whose target is on no live
// node waits (reported once); one whose target is here is handed over here.
Status forward_outbox(Relay& r, redis::Connection& c) {
  if (!r.outbox) return {};
  auto rows = outbox_rows(*r.outbox, kBatch);
  if (!rows) return {};
  int forwarded = 0;
  for (const auto& row : *rows) {
    auto node = place(c, row.target);
    if (!node) return node.error();
    bool done = false;
    if (r.published.count(row.target) || (node->has_value() && **node == r.s.node)) {
      done = taken(deliver_here(row.target, row.sender, row.body, row.message_id));
    } else if (node->has_value()) {
      auto added = add_to_stream(c, **node, row.message_id, row.target, row.sender, row.body, r.s.node);
      if (!added && c.broken()) return added.error();
      done = added.ok();
    } else if (r.unplaced_warned.insert(row.seq).second) {
      print_warning(fmt::format("RELAY_WAITING:{} a message to {} waits in the outbox: no live node has that id",
                                r.s.node, row.target));
    }
    if (done && remove_outbox(*r.outbox, row.seq)) {
      ++forwarded;
      r.unplaced_warned.erase(row.seq);
    }
  }
  if (forwarded)
    print_status(kMarkOk, fmt::format("RELAY_FORWARDED:{} {} message(s) from the outbox", r.s.node, forwarded));
  return {};
}

// Acknowledges the entry and deletes it from the stream in one pipeline:
// what was acknowledged is never read again, so it need not be kept.
Status acknowledge(Relay& r, redis::Connection& c, const std::string& xid) {
  std::string key = stream_key(r.s.node);
  auto replies = c.pipeline({{"XACK", key, kGroup, xid}, {"XDEL", key, xid}});
  if (!replies) return replies.error();
  for (const auto& v : *replies)
    if (v.is_error()) return Error{v.text};
  return {};
}

// Hands the entries to the local listeners, acknowledging each one the
// listener took (so a kill repeats at most the one in hand); `retry` is set
// when one stays pending.
Status hand_over(Relay& r, redis::Connection& c, const std::vector<Entry>& entries, bool& retry) {
  for (const auto& e : entries) {
    if (!e.deleted) {
      if (auto problem = entry_problem(e)) {
        print_warning(fmt::format("RELAY_REJECTED:{} entry {}: {}; dropped", r.s.node, e.xid, *problem));
      } else {
        std::string target = field(e, "target"), sender = field(e, "sender");
        SendOutcome o = deliver_here(target, sender, field(e, "body"), field(e, "id"));
        trace(fmt::format("[RELAY] entry {} for {} from {}@{}: {}", e.xid, target, sender, field(e, "node"),
                          o == SendOutcome::delivered ? "delivered\n"
                          : o == SendOutcome::spooled ? "spooled\n"
                                                      : "not taken\n"));
        if (!taken(o)) {
          print_warning(fmt::format("RELAY_HANDOVER:{} the message {} to {} could not be delivered or stored; it "
                                    "stays pending and is tried again",
                                    r.s.node, field(e, "id"), target));
          retry = true;
          continue;
        }
      }
    }
    if (auto st = acknowledge(r, c, e.xid); !st) return st;
  }
  return {};
}

// One connection's life: set-up, then reads until a stop or a lost connection.
End serve(Relay& r, redis::Connection& c, std::string& why) {
  // Only a refusal of the credentials ends the relay; anything else (a lost
  // connection, a server still loading, a stream that vanished with a
  // server's data) is met by connecting again, which makes the group anew.
  auto fail = [&](const Error& e) {
    why = e.text;
    if (c.broken()) return End::lost;
    for (const char* refusal : {"NOAUTH", "WRONGPASS", "NOPERM"})
      if (e.text.starts_with(refusal)) return End::refused;
    return End::lost;
  };
  std::string key = stream_key(r.s.node);
  auto group = c.command({"XGROUP", "CREATE", key, kGroup, "0", "MKSTREAM"});
  if (!group) return fail(group.error());
  if (group->is_error() && !group->text.starts_with("BUSYGROUP")) return fail(Error{group->text});
  // Entries that name this node but whose listener is gone here (this relay
  // died before it could withdraw them).
  auto mine = entries_of(c, r.s.node);
  if (!mine) return fail(mine.error());
  std::set<std::string> here = local_ids(r);
  std::vector<std::string> stale;
  for (const auto& id : *mine)
    if (!here.count(id)) stale.push_back(id);
  if (auto st = withdraw(c, r.s.node, stale); !st) return fail(st.error());
  r.published.clear();
  if (auto st = heartbeat(r, c); !st) return fail(st.error());
  print_status(kMarkOk, r.ready_once ? fmt::format("RELAY_RECONNECTED:{} redis={}", r.s.node, redis::address_text(r.s.address))
                                     : fmt::format("RELAY_READY:{} redis={} (trov v{})", r.s.node,
                                                   redis::address_text(r.s.address), kVersion));
  r.ready_once = true;

  auto now = Clock::now();
  auto next_scan = now + kScanEvery, next_beat = now + kHeartbeatEvery, next_outbox = now;
  // After a crash this consumer's pending entries come first (from id 0 on),
  // and again a second after a hand-over that failed.
  bool backlog = true;
  std::string from = "0";
  std::optional<Clock::time_point> retry_at;
  const std::string count = std::to_string(kBatch), block = std::to_string(kReadBlock.count());
  while (!*r.stop) {
    now = Clock::now();
    if (now >= next_beat) {
      if (auto st = heartbeat(r, c); !st) return fail(st.error());
      next_beat = now + kHeartbeatEvery;
      next_scan = now + kScanEvery;
    } else if (now >= next_scan) {
      if (auto st = sync_directory(r, c, false); !st) return fail(st.error());
      next_scan = now + kScanEvery;
    }
    if (now >= next_outbox) {
      if (auto st = forward_outbox(r, c); !st) return fail(st.error());
      next_outbox = now + kOutboxEvery;
    }
    if (retry_at && now >= *retry_at) {
      backlog = true;
      from.assign(1, '0');  // (not = "0": GCC 12 warns falsely of an overlapping copy)
      retry_at.reset();
    }
    auto read = backlog ? c.command({"XREADGROUP", "GROUP", kGroup, r.s.node, "COUNT", count, "STREAMS", key, from})
                        : c.command({"XREADGROUP", "GROUP", kGroup, r.s.node, "COUNT", count, "BLOCK", block,
                                     "STREAMS", key, ">"});
    if (!read) return fail(read.error());
    if (read->is_error()) return fail(Error{read->text});
    std::vector<Entry> entries = entries_of_reply(*read);
    if (backlog) {
      if (entries.empty()) {
        backlog = false;
        continue;
      }
      from = entries.back().xid;  // the next read of the pending entries starts after these
    }
    bool retry = false;
    if (auto st = hand_over(r, c, entries, retry); !st) return fail(st.error());
    if (retry && !retry_at) retry_at = Clock::now() + 1000ms;
  }
  // An orderly stop: this node's agents vanish at once rather than after the
  // heartbeat's time to live.
  std::vector<std::string> ids(r.published.begin(), r.published.end());
  (void)withdraw(c, r.s.node, ids);
  (void)stop_beating(c, r.s.node);
  return End::stopped;
}

// The password file must exist and be the owner's alone: one that group or
// others may read or write gives the password away (as ssh refuses such a key).
Status check_password_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (!fs::exists(st))
    return Error{fmt::format("--password-file: there is no file {} (write the Redis password there, mode 0600)",
                             path_text(p))};
  using fs::perms;
  auto mode = st.permissions() & perms::mask;
  auto shared = perms::group_read | perms::group_write | perms::others_read | perms::others_write;
  if ((mode & shared) != perms::none)
    return Error{fmt::format("--password-file: {} is open to other users (mode {:04o}); make it private with "
                             "chmod 600 {}",
                             path_text(p), static_cast<unsigned>(mode), path_text(p))};
  return {};
}

}  // namespace

bool built() { return true; }

Result<Settings> resolve_settings(std::optional<std::string> url, std::optional<std::string> node,
                                  std::optional<fs::path> password_file) {
  Settings s;
  if (!url) url = platform::env_var("VESK_REDIS_URL");
  if (!url || url->empty()) return Error{"give the Redis address with --redis URL or VESK_REDIS_URL"};
  auto address = redis::parse_url(*url);
  if (!address) return Error{fmt::format("--redis: {}", address.error().text)};
  s.url = *url;
  s.address = std::move(*address);
  if (!node) node = platform::host_name();
  if (!node) return Error{"the host name cannot be read; name this node with --node NAME"};
  if (!plain_id(*node)) return Error{fmt::format("--node: '{}' is not a plain name", *node)};
  s.node = *node;
  if (password_file) {
    if (auto st = check_password_file(*password_file); !st) return st.error();
    auto text = platform::read_file(*password_file);
    if (!text) return Error{fmt::format("--password-file: cannot read {}: {}", path_text(*password_file), text.error().text)};
    std::string_view pw = *text;
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.remove_suffix(1);
    s.password = std::string(pw);
  } else if (auto env = platform::env_var("VESK_REDIS_PASSWORD"); env && !env->empty()) {
    s.password = *env;
  }
  if (s.password && s.password->empty()) s.password.reset();
  if (!s.password && !redis::is_loopback(s.address))
    return Error{fmt::format("Redis at {} is not on this machine and no password is given: set VESK_REDIS_PASSWORD "
                             "or --password-file (and reach it through an SSH tunnel or a TLS proxy)",
                             redis::address_text(s.address))};
  return s;
}

int run_relay(const Settings& s) {
  platform::init_network();
  Relay r;
  r.s = s;
  r.dir = home_dir() / "relay";
  r.veskery = veskery_dir();
  if (auto st = platform::create_dirs(r.dir); !st) throw Fatal(fmt::format("Failed to create {}", path_text(r.dir)), st.error().text);
  auto lock = platform::try_lock_exclusive(r.dir / "relay.lock");
  if (!lock) throw Fatal(fmt::format("Failed to lock {}", path_text(r.dir / "relay.lock")), lock.error().text);
  if (!lock->held()) {
    print_warning(fmt::format("RELAY_DUPLICATE:{} another relay runs for {}", s.node, path_text(home_path())));
    return 1;
  }
  if (auto st = save_settings(r.dir, s); !st)
    throw Fatal(fmt::format("Failed to write the relay settings in {}", path_text(r.dir)), st.error().text);
  if (auto db = open_outbox(r.dir))
    r.outbox.emplace(std::move(*db));
  else
    print_warning(fmt::format("RELAY_OUTBOX:{} cannot open {}: {}", s.node, path_text(r.dir / "outbox.db"),
                              db.error().text));
  r.stop = std::make_shared<std::atomic<bool>>(false);
  (void)platform::register_console_interrupt(r.stop);

  auto pause = kFirstPause;
  while (!*r.stop) {
    Link link = connect(s, true);
    if (link.reach == Reach::refused) {
      print_warning(fmt::format("RELAY_REFUSED:{} Redis at {} refused this relay: {}", s.node,
                                redis::address_text(s.address), link.problem));
      return 1;
    }
    if (link.reach == Reach::unreachable) {
      print_warning(fmt::format("RELAY_UNREACHABLE:{} {}; trying again in {}", s.node, link.problem, pause_text(pause)));
      nap(r, pause);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    std::string why;
    auto served = Clock::now();
    End end = serve(r, *link.conn, why);
    if (end == End::stopped) break;
    if (end == End::refused) {
      print_warning(fmt::format("RELAY_REFUSED:{} Redis at {} refused a command: {}", s.node,
                                redis::address_text(s.address), why));
      return 1;
    }
    // A connection that lasted starts the pauses over; one that failed at
    // once (a server that keeps answering with an error) makes them grow.
    if (Clock::now() - served > kLongestPause) pause = kFirstPause;
    print_warning(fmt::format("RELAY_DISCONNECTED:{} {}; reconnecting in {}", s.node, why, pause_text(pause)));
    nap(r, pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  print_status(kMarkStop, fmt::format("RELAY_TERMINATED:{}", s.node));
  return 0;
}

std::optional<SendOutcome> route_remote(std::string_view target_id, std::string_view sender_id,
                                        std::string_view body, std::string_view message_id) {
  if (t_delivering_here) return std::nullopt;
  fs::path dir = relay_dir_path();
  auto s = load_settings(dir);
  if (!s) return std::nullopt;
  // What no listener could take is not sent anywhere; the local road spools it.
  if (!valid_utf8(body) || wire_text(sender_id, body).size() > kMaxFrameBytes) return std::nullopt;
  std::string mid = message_id.empty() ? new_message_id() : std::string(message_id);
  platform::init_network();
  std::optional<std::string> remote;
  Link link = connect(*s, false);
  if (link.conn) {
    auto node = place(*link.conn, target_id);
    if (node) {
      if (!node->has_value() || **node == s->node) return std::nullopt;
      auto added = add_to_stream(*link.conn, **node, mid, target_id, sender_id, body, s->node);
      if (added) return SendOutcome::relayed;
      trace(fmt::format("[SEND] XADD for {} on {} failed: {}\n", target_id, **node, added.error().text));
      remote = **node;
    }
  }
  // Redis cannot be reached (or did not take the message): the directory the
  // relay saw last decides whether the target lives elsewhere.
  if (!remote) remote = cached_node(dir, target_id);
  if (!remote || *remote == s->node) return std::nullopt;
  auto db = open_outbox(dir);
  if (!db || !store_outbox(*db, mid, target_id, sender_id, body)) return std::nullopt;
  return SendOutcome::held;
}

std::optional<RemoteAgents> remote_agents() {
  auto s = load_settings(relay_dir_path());
  if (!s) return std::nullopt;
  RemoteAgents out;
  out.node = s->node;
  Link link = connect(*s, true);
  if (!link.conn) {
    out.problem = fmt::format("Redis at {}: {}", redis::address_text(s->address), link.problem);
    return out;
  }
  auto live = live_entries(*link.conn);
  if (!live) {
    out.problem = live.error().text;
    return out;
  }
  for (auto& e : *live)
    if (e.node != s->node) out.agents.push_back(std::move(e));
  return out;
}

}  // namespace vesk::relay

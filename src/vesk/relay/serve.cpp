// The relay's serving loop: one connection's life (join, then chores and
// reads until a stop or a lost connection) and the reconnecting around it.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "common/base/ids.h"
#include "common/base/version.h"
#include "common/foundation/fatal.h"
#include "common/foundation/text.h"
#include "common/registry/registry.h"
#include "common/veskery/layout.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "vesk/poll/console.h"
#include "vesk/poll/wire.h"
#include "vesk/relay/outbox.h"
#include "vesk/relay/relay.h"

namespace vesk::relay {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long one XREADGROUP waits for entries: the stop flag and the chores
// are looked at between reads.
constexpr std::chrono::milliseconds kReadBlock{500};
constexpr std::chrono::milliseconds kScanEvery{1000};
constexpr std::chrono::milliseconds kOutboxEvery{1000};
constexpr std::chrono::milliseconds kRetryAfter{1000};
constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kLongestPause{30000};
constexpr int kBatch = 100;

// ---- the loop's deadlines ----------------------------------------------------

// What the loop does besides reading its stream, each when its time comes.
enum class Chore { heartbeat, scan, outbox, retry };
constexpr size_t kChores = 4;

// When each chore is due next; a chore without a time is not due.
class Deadlines {
 public:
  void at(Chore c, Clock::time_point t) { due_[index(c)] = t; }
  void after(Chore c, Clock::duration d) { at(c, Clock::now() + d); }
  bool set(Chore c) const { return due_[index(c)].has_value(); }
  // True once when the chore's time has come; it is then not due again until set.
  bool take(Chore c, Clock::time_point now) {
    auto& t = due_[index(c)];
    if (!t || now < *t) return false;
    t.reset();
    return true;
  }

 private:
  static size_t index(Chore c) { return static_cast<size_t>(c); }
  std::array<std::optional<Clock::time_point>, kChores> due_{};
};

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

bool taken(SendOutcome o) { return o == SendOutcome::delivered || o == SendOutcome::spooled; }

// ---- the relay -----------------------------------------------------------------

struct Relay {
  Settings s;
  Files files;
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
void pause_unless_stopped(const Relay& r, std::chrono::milliseconds d) {
  auto until = Clock::now() + d;
  while (!*r.stop && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
}

std::string pause_text(std::chrono::milliseconds d) {
  return d < 1000ms ? fmt::format("{} ms", d.count()) : fmt::format("{} s", d.count() / 1000);
}

// A message from the stream or the outbox for an id of this machine: the
// local road only, whatever the directory says.
SendOutcome deliver_here(std::string_view target, std::string_view sender, std::string_view body,
                         std::string_view message_id) {
  return send_to_agent(target, sender, body, message_id);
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

// Only a refusal of the credentials ends the relay; anything else (a lost
// connection, a server still loading, a stream that vanished with a server's
// data) is met by connecting again, which makes the group anew.
End ending_of(const redis::Connection& c, const Error& e, std::string& why) {
  why = e.text;
  if (c.broken()) return End::lost;
  for (const char* refusal : {"NOAUTH", "WRONGPASS", "NOPERM"})
    if (e.text.starts_with(refusal)) return End::refused;
  return End::lost;
}

// Makes the consumer group, withdraws the entries that name this node but
// whose listener is gone here (this relay died before it could withdraw
// them), and publishes the rest with a first heartbeat.
Status join(Relay& r, redis::Connection& c) {
  auto group = c.command({"XGROUP", "CREATE", stream_key(r.s.node), kGroup, "0", "MKSTREAM"});
  if (!group) return group.error();
  if (group->is_error() && !group->text.starts_with("BUSYGROUP")) return Error{group->text};
  auto mine = entries_of(c, r.s.node);
  if (!mine) return mine.error();
  std::set<std::string> here = local_ids(r);
  std::vector<std::string> stale;
  for (const auto& id : *mine)
    if (!here.count(id)) stale.push_back(id);
  if (auto st = withdraw(c, r.s.node, stale); !st) return st;
  r.published.clear();
  return heartbeat(r, c);
}

void announce(Relay& r) {
  std::string redis = redis::address_text(r.s.address);
  print_status(kMarkOk, r.ready_once ? fmt::format("RELAY_RECONNECTED:{} redis={}", r.s.node, redis)
                                     : fmt::format("RELAY_READY:{} redis={} (trov v{})", r.s.node, redis, kVersion));
  r.ready_once = true;
}

// The chores whose time has come: the heartbeat (which scans the registry
// too), else the registry scan; the outbox.
Status run_chores(Relay& r, redis::Connection& c, Deadlines& due) {
  auto now = Clock::now();
  if (due.take(Chore::heartbeat, now)) {
    if (auto st = heartbeat(r, c); !st) return st;
    due.after(Chore::heartbeat, kHeartbeatEvery);
    due.after(Chore::scan, kScanEvery);
  } else if (due.take(Chore::scan, now)) {
    if (auto st = sync_directory(r, c, false); !st) return st;
    due.after(Chore::scan, kScanEvery);
  }
  if (due.take(Chore::outbox, now)) {
    if (auto st = forward_outbox(r, c); !st) return st;
    due.after(Chore::outbox, kOutboxEvery);
  }
  return {};
}

// Reads the node's stream: after a crash this consumer's pending entries
// come first (from id 0 on), and again a while after a hand-over that failed;
// then new entries, waiting up to kReadBlock for them.
class StreamReader {
 public:
  Result<std::vector<Entry>> next(const Relay& r, redis::Connection& c, Deadlines& due) {
    if (due.take(Chore::retry, Clock::now())) {
      backlog_ = true;
      from_.assign(1, '0');  // (not = "0": GCC 12 warns falsely of an overlapping copy)
    }
    std::string key = stream_key(r.s.node), count = std::to_string(kBatch);
    auto read = backlog_ ? c.command({"XREADGROUP", "GROUP", kGroup, r.s.node, "COUNT", count, "STREAMS", key, from_})
                         : c.command({"XREADGROUP", "GROUP", kGroup, r.s.node, "COUNT", count, "BLOCK", block_,
                                      "STREAMS", key, ">"});
    if (!read) return read.error();
    if (read->is_error()) return Error{read->text};
    std::vector<Entry> entries = entries_of_reply(*read);
    if (backlog_) {
      if (entries.empty())
        backlog_ = false;
      else
        from_ = entries.back().xid;  // the next read of the pending entries starts after these
    }
    return entries;
  }

 private:
  bool backlog_ = true;
  std::string from_ = "0";
  std::string block_ = std::to_string(kReadBlock.count());
};

// An orderly stop: this node's agents vanish at once rather than after the
// heartbeat's time to live.
void leave(Relay& r, redis::Connection& c) {
  std::vector<std::string> ids(r.published.begin(), r.published.end());
  (void)withdraw(c, r.s.node, ids);
  (void)stop_beating(c, r.s.node);
}

// One connection's life: join, then chores and reads until a stop or a lost
// connection.
End serve(Relay& r, redis::Connection& c, std::string& why) {
  if (auto st = join(r, c); !st) return ending_of(c, st.error(), why);
  announce(r);
  Deadlines due;
  due.after(Chore::heartbeat, kHeartbeatEvery);
  due.after(Chore::scan, kScanEvery);
  due.at(Chore::outbox, Clock::now());
  StreamReader reader;
  while (!*r.stop) {
    if (auto st = run_chores(r, c, due); !st) return ending_of(c, st.error(), why);
    auto entries = reader.next(r, c, due);
    if (!entries) return ending_of(c, entries.error(), why);
    bool retry = false;
    if (auto st = hand_over(r, c, *entries, retry); !st) return ending_of(c, st.error(), why);
    if (retry && !due.set(Chore::retry)) due.after(Chore::retry, kRetryAfter);
  }
  leave(r, c);
  return End::stopped;
}

// Holds the home's relay lock, opens the outbox and watches for SIGINT/SIGTERM;
// none (after saying why) when another relay runs for this home.
std::optional<platform::FileLock> set_up(Relay& r) {
  if (auto st = platform::create_dirs(r.files.dir); !st)
    throw Fatal(fmt::format("Failed to create {}", path_text(r.files.dir)), st.error().text);
  auto lock = platform::try_lock_exclusive(r.files.lock());
  if (!lock) throw Fatal(fmt::format("Failed to lock {}", path_text(r.files.lock())), lock.error().text);
  if (!lock->held()) {
    print_warning(fmt::format("RELAY_DUPLICATE:{} another relay runs for {}", r.s.node, path_text(home_path())));
    return std::nullopt;
  }
  if (auto st = save_settings(r.files, r.s); !st)
    throw Fatal(fmt::format("Failed to write the relay settings in {}", path_text(r.files.dir)), st.error().text);
  if (auto db = open_outbox(r.files))
    r.outbox.emplace(std::move(*db));
  else
    print_warning(fmt::format("RELAY_OUTBOX:{} cannot open {}: {}", r.s.node, path_text(r.files.outbox()),
                              db.error().text));
  r.stop = std::make_shared<std::atomic<bool>>(false);
  (void)platform::register_console_interrupt(r.stop);
  return std::move(*lock);
}

}  // namespace

bool built() { return true; }

int run_relay(const Settings& s) {
  Relay r;
  r.s = s;
  r.files = Files{home_dir() / "relay"};
  r.veskery = veskery_dir();
  auto lock = set_up(r);
  if (!lock) return 1;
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
      pause_unless_stopped(r, pause);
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
    pause_unless_stopped(r, pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  print_status(kMarkStop, fmt::format("RELAY_TERMINATED:{}", s.node));
  return 0;
}

}  // namespace vesk::relay

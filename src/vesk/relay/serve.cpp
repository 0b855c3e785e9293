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
#include "foundation/fatal.h"
#include "foundation/text.h"
#include "common/registry/registry.h"
#include "common/veskery/layout.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "vesk/console/console.h"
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
  std::string node_id;                   // made once per home (Files::node_id)
  std::set<std::string> published;       // local ids placed on this node
  // What the cache holds; none until this run wrote it, so a cache left by an
  // earlier run is replaced at the first heartbeat.
  std::optional<std::vector<RemoteAgent>> cached;
  std::set<int64_t> unplaced_warned;     // outbox rows already reported as waiting
  bool ready_once = false;
};

enum class End { stopped, lost, refused, taken };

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

// Publishes the ids that started here; with `all`, places every local id
// again (after a reconnect, and with each heartbeat, so a Redis that lost its
// data learns them back and sees them running). An id whose listener stopped
// keeps its place: messages for it come here and wait in its spool.
Status sync_directory(Relay& r, redis::Connection& c, bool all) {
  std::set<std::string> now = local_ids(r);
  std::vector<std::string> added;
  for (const auto& id : now)
    if (all || !r.published.count(id)) added.push_back(id);
  if (auto st = publish(c, r.s.node, added); !st) return st;
  r.published = std::move(now);
  return {};
}

// Refreshes the heartbeat and the directory cache senders read while Redis is away.
Status heartbeat(Relay& r, redis::Connection& c) {
  if (auto st = beat(c, r.s.node, r.node_id); !st) return st;
  if (auto st = sync_directory(r, c, true); !st) return st;
  auto all = all_entries(c);
  if (!all) return all.error();
  std::vector<RemoteAgent> remote;
  // The cache keeps where each id is, not whether it runs: a sender holds a
  // message for an away node as for a live one.
  for (auto& e : *all)
    if (e.node != r.s.node) remote.push_back({std::move(e.id), std::move(e.node)});
  if (remote != r.cached && r.outbox && cache_directory(*r.outbox, remote)) r.cached = std::move(remote);
  return {};
}

// Sends on what senders left in the outbox, in order. A row whose target no
// node ever announced waits (reported once); one whose target is here is handed over here.
Status forward_outbox(Relay& r, redis::Connection& c) {
  if (!r.outbox) return {};
  auto rows = outbox_rows(*r.outbox, kBatch);
  if (!rows) return {};
  // (Raised here too for rows an older version left without the flag.)
  if (rows->empty())
    lower_outbox_flag(r.files, *r.outbox);
  else
    raise_outbox_flag(r.files);
  int forwarded = 0;
  for (const auto& row : *rows) {
    auto placed = place(c, row.target);
    if (!placed) return placed.error();
    bool done = false;
    if (r.published.count(row.target) || (placed->has_value() && (*placed)->node == r.s.node)) {
      done = taken(deliver_here(row.target, row.sender, row.body, row.message_id));
    } else if (placed->has_value()) {
      auto added = add_to_stream(c, (*placed)->node, row.message_id, row.target, row.sender, row.body, r.s.node);
      if (!added && c.broken()) return added.error();
      done = added.ok();
    } else if (r.unplaced_warned.insert(row.seq).second) {
      print_warning(fmt::format("RELAY_WAITING:{} a message to {} waits in the outbox: no node has announced that id",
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

// Acknowledges the entries and deletes them from the stream in one
// pipeline: what was acknowledged is never read again, so it need not be kept.
Status acknowledge(const Relay& r, redis::Connection& c, const std::vector<std::string>& xids) {
  if (xids.empty()) return {};
  std::string key = stream_key(r.s.node);
  std::vector<std::string_view> ack{"XACK", key, kGroup}, del{"XDEL", key};
  ack.insert(ack.end(), xids.begin(), xids.end());
  del.insert(del.end(), xids.begin(), xids.end());
  auto replies = c.pipeline({ack, del});
  if (!replies) return replies.error();
  for (const auto& v : *replies)
    if (v.is_error()) return Error{v.text};
  return {};
}

// Hands one sender's entries for one target to the local listener in order,
// stopping at the first that is not taken (the rest stay pending behind it,
// so the order holds when they are tried again). The stream ids of the
// taken ones.
std::vector<std::string> hand_over_in_order(const Relay& r, const std::vector<const Entry*>& entries) {
  std::vector<std::string> taken_xids;
  for (const Entry* e : entries) {
    std::string target = field(*e, "target"), sender = field(*e, "sender");
    SendOutcome o = deliver_here(target, sender, field(*e, "body"), field(*e, "id"));
    trace(fmt::format("[RELAY] entry {} for {} from {}@{}: {}", e->xid, target, sender, field(*e, "node"),
                      o == SendOutcome::delivered ? "delivered\n"
                      : o == SendOutcome::spooled ? "spooled\n"
                                                  : "not taken\n"));
    if (!taken(o)) {
      print_warning(fmt::format("RELAY_HANDOVER:{} the message {} to {} could not be delivered or stored; it "
                                "stays pending and is tried again",
                                r.s.node, field(*e, "id"), target));
      break;
    }
    taken_xids.push_back(e->xid);
  }
  return taken_xids;
}

// Sorts a read's entries: the ones that fail a peer's checks are reported
// and dropped; one for an id that is not running here and that another node
// announced since is passed on to that node's stream under the same message
// id; the rest go to `local`, by target and sender. The stream ids of what is
// done with.
Result<std::vector<std::string>> sort_entries(const Relay& r, redis::Connection& c, const std::vector<Entry>& entries,
                                              std::map<std::string, std::vector<const Entry*>>& local) {
  std::vector<std::string> done;
  // The registry is read again only for an id the last scan did not find
  // here: most entries are for listeners that run here.
  std::optional<std::set<std::string>> here;
  auto runs_here = [&](const std::string& id) {
    if (r.published.count(id)) return true;
    if (!here) here = local_ids(r);
    return here->count(id) > 0;
  };
  for (const auto& e : entries) {
    if (e.deleted) {
      done.push_back(e.xid);
      continue;
    }
    if (auto problem = entry_problem(e)) {
      print_warning(fmt::format("RELAY_REJECTED:{} entry {}: {}; dropped", r.s.node, e.xid, *problem));
      done.push_back(e.xid);
      continue;
    }
    std::string target = field(e, "target"), sender = field(e, "sender");
    if (!runs_here(target)) {
      auto placed = place(c, target);
      if (!placed) return placed.error();
      if (placed->has_value() && (*placed)->node != r.s.node) {
        auto added = add_to_stream(c, (*placed)->node, field(e, "id"), target, sender, field(e, "body"),
                                   field(e, "node"));
        if (!added) return added.error();
        print_status(kMarkOk, fmt::format("RELAY_PASSED_ON:{} the message {} to {} went on to node {}", r.s.node,
                                          field(e, "id"), target, (*placed)->node));
        done.push_back(e.xid);
        continue;
      }
    }
    local[target + '\n' + sender].push_back(&e);
  }
  return done;
}

// How many hand-overs to the local listeners run at once.
constexpr size_t kHandOvers = 8;

// Hands the entries over: one sender's messages to one target in order,
// different ones concurrently; then acknowledges in one batch everything
// that is done with. Exactly once holds by the message id: an entry handed
// over but not yet acknowledged when the relay dies is handed over again
// under the same id, which the listener and the spool take once. `retry` is
// set when one stays pending.
Status hand_over(Relay& r, redis::Connection& c, const std::vector<Entry>& entries, bool& retry) {
  std::map<std::string, std::vector<const Entry*>> local;
  auto done = sort_entries(r, c, entries, local);
  if (!done) return done.error();
  std::vector<std::vector<const Entry*>> groups;
  for (auto& [key, group] : local) groups.push_back(std::move(group));
  std::vector<std::vector<std::string>> taken_of(groups.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < groups.size(); i = next++) taken_of[i] = hand_over_in_order(r, groups[i]);
  };
  std::vector<std::thread> workers;
  for (size_t w = 1; w < std::min(kHandOvers, groups.size()); ++w) workers.emplace_back(work);
  work();
  for (auto& t : workers) t.join();
  for (size_t i = 0; i < groups.size(); ++i) {
    if (taken_of[i].size() < groups[i].size()) retry = true;
    done->insert(done->end(), taken_of[i].begin(), taken_of[i].end());
  }
  return acknowledge(r, c, *done);
}

// Only a refusal of the credentials ends the relay; anything else (a lost
// connection, a server still loading, a stream that vanished with a server's
// data) is met by connecting again, which makes the group anew.
End ending_of(const redis::Connection& c, const Error& e, std::string& why) {
  why = e.text;
  if (c.broken()) return End::lost;
  for (const char* refusal : {"NOAUTH", "WRONGPASS", "NOPERM"})
    if (e.text.starts_with(refusal)) return End::refused;
  if (e.text.starts_with("TAKEN ")) {
    why = e.text.substr(6);  // the node id that owns the name now
    return End::taken;
  }
  return End::lost;
}

// Claims the node's name, makes the consumer group and publishes the local
// ids with a first heartbeat. The ids that named this node before keep their
// place, running here or not: their messages come here.
Status join(Relay& r, redis::Connection& c, std::optional<std::string>& owner) {
  auto claimed = claim(c, r.s.node, r.node_id);
  if (!claimed) return claimed.error();
  if (*claimed) {
    owner = std::move(*claimed);
    return {};
  }
  auto group = c.command({"XGROUP", "CREATE", stream_key(r.s.node), kGroup, "0", "MKSTREAM"});
  if (!group) return group.error();
  if (group->is_error() && !group->text.starts_with("BUSYGROUP")) return Error{group->text};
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

// An orderly stop: the node is away from now on (its heartbeat goes at once,
// not after its time to live); its agents keep their place, so messages for
// them wait in its stream until it is back.
void leave(Relay& r, redis::Connection& c) { (void)stop_beating(c, r.s.node, r.node_id); }

// One connection's life: join, then chores and reads until a stop or a lost
// connection.
End serve(Relay& r, redis::Connection& c, std::string& why) {
  std::optional<std::string> owner;
  if (auto st = join(r, c, owner); !st) return ending_of(c, st.error(), why);
  if (owner) {
    why = *owner;
    return End::taken;
  }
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
  auto node_id = load_node_id(r.files);
  if (!node_id) throw Fatal(fmt::format("Failed to make the node id in {}", path_text(r.files.node_id())), node_id.error().text);
  r.node_id = std::move(*node_id);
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

// Settings that Redis has accepted are saved for the senders of this home:
// a start with a wrong password leaves the last good ones in place.
void save_once(Relay& r, bool& saved) {
  if (saved) return;
  if (auto st = save_settings(r.files, r.s); !st)
    throw Fatal(fmt::format("Failed to write the relay settings in {}", path_text(r.files.dir)), st.error().text);
  saved = true;
}

int run_relay(const Settings& s) {
  Relay r;
  r.s = s;
  r.files = Files{home_dir() / "relay"};
  r.veskery = veskery_dir();
  auto lock = set_up(r);
  if (!lock) return kExitRefused;
  auto pause = kFirstPause;
  bool saved = false;
  while (!*r.stop) {
    Link link = connect(s, true);
    if (link.reach == Reach::refused) {
      print_warning(fmt::format("RELAY_REFUSED:{} Redis at {} refused this relay: {}", s.node,
                                redis::address_text(s.address), link.problem));
      return kExitRefused;
    }
    if (link.reach == Reach::unreachable) {
      print_warning(fmt::format("RELAY_UNREACHABLE:{} {}; trying again in {}", s.node, link.problem, pause_text(pause)));
      pause_unless_stopped(r, pause);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    save_once(r, saved);
    // Each connection that succeeds starts the pauses over.
    pause = kFirstPause;
    std::string why;
    End end = serve(r, *link.conn, why);
    if (end == End::stopped) break;
    if (end == End::taken) {
      print_warning(fmt::format("RELAY_NAME_TAKEN:{} the node name {} belongs to another node (node id {}, this "
                                "one is {}); give this node another name with --node NAME, or, if that node is gone "
                                "for good, free its name with: redis-cli HDEL vesk:nodes {}",
                                s.node, s.node, why, r.node_id, s.node));
      return kExitRefused;
    }
    if (end == End::refused) {
      print_warning(fmt::format("RELAY_REFUSED:{} Redis at {} refused a command: {}", s.node,
                                redis::address_text(s.address), why));
      return kExitRefused;
    }
    print_warning(fmt::format("RELAY_DISCONNECTED:{} {}; reconnecting in {}", s.node, why, pause_text(pause)));
    pause_unless_stopped(r, pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  print_status(kMarkStop, fmt::format("RELAY_TERMINATED:{}", s.node));
  return 0;
}

}  // namespace vesk::relay

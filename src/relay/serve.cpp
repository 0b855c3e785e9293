// The relay's serving loop: one connection's life (join, then chores and
// reads of the mailboxes of the live listeners here until a stop or a lost
// connection) and the reconnecting around it.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/backoff.h"
#include "base/deadlines.h"
#include "base/ids.h"
#include "base/version.h"
#include "console/console.h"
#include "console/warnings.h"
#include "foundation/fatal.h"
#include "foundation/text.h"
#include "message/wire.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/service.h"
#include "relay/couriers.h"
#include "relay/mailbox.h"
#include "relay/outbox.h"
#include "relay/relay.h"
#include "storage/registry/presence.h"
#include "storage/registry/registry.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"

namespace vesk::relay {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest wait of one XREADGROUP for entries: the stop flag is looked
// at between reads. A read waits less when a chore comes due sooner.
constexpr std::chrono::milliseconds kReadBlock{500};
constexpr std::chrono::milliseconds kScanEvery{1000};
constexpr std::chrono::milliseconds kOutboxEvery{1000};
constexpr std::chrono::milliseconds kRetryAfter{1000};
// How long after a sender here last raised an id's behind flag the relay
// may lower it (MailboxReader::lower_behind).
constexpr std::chrono::seconds kBehindSettles{1};
// How soon a courier's outcome is acknowledged, at the latest.
constexpr std::chrono::milliseconds kOutcomesEvery{20};
constexpr std::chrono::milliseconds kForgetEvery{3600 * 1000};
// Reconnecting: at once, then doubling from 100 ms to at most a second
// apart, so that a relay is back within a second of Redis; each pause is
// drawn from its upper half so that a fleet's relays do not all try at the
// same moments. A refused connection costs Redis nothing.
constexpr BackoffPolicy kReconnect{std::chrono::milliseconds{0}, std::chrono::milliseconds{100},
                                   std::chrono::milliseconds{1000}, 0.5};
constexpr int kBatch = 500;
// Entries another relay read and has held this long are claimed by the node
// where their id runs now, though that relay still beats: longer than one
// hand-over may take (a connect, a write and a receipt, send.h). Those of a
// node whose heartbeat has lapsed (or stopped) are claimed at once.
constexpr std::chrono::milliseconds kClaimIdle{15000};

// ---- the loop's deadlines ----------------------------------------------------

// What the loop does besides reading its stream, each when its time comes.
enum class Chore { heartbeat, scan, settle, outbox, forget, count };


// ---- the relay -----------------------------------------------------------------

struct Relay {
  Settings s;
  Files files;
  fs::path veskery;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<sqlite::Database> outbox;
  std::string node_id;                   // made once per home (Files::node_id)
  std::set<std::string> published;       // the live listeners here, as last scanned
  std::set<std::string> opened;          // ids whose mailbox group this connection made
  // Mailboxes read here of which another consumer holds entries older than
  // what this one may hand over: not read for new entries until those are
  // claimed or acknowledged (settle), so that a mailbox goes out in its order.
  std::set<std::string> unsettled;
  // The hand-overs (couriers.h), and mailboxes not read until a time: one
  // of their entries could not be handed over, and they are read again
  // from their pending entries then.
  Couriers* couriers = nullptr;
  std::set<std::string> skipped;  // values from Redis told as skipped
  WarningGate full_gate;          // Redis out of memory, told once until a write goes through
  WarningGate policy_gate;        // the eviction policy could not be read

  std::map<std::string, Clock::time_point> retry_at;
  bool old_stream = false;               // the node's old-form stream exists and is read
  bool reopen = false;                   // a read found a group missing: make them again
  bool ready_once = false;
  // Another node id took this node's name while Redis had lost its data:
  // presence is left to it, and the mailboxes here are still read.
  bool name_lost = false;
};

enum class End { stopped, lost, refused, taken };

// Sleeps up to `d`, waking early on a stop.
void pause_unless_stopped(const Relay& r, std::chrono::milliseconds d) {
  auto until = Clock::now() + d;
  while (!*r.stop && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
}

std::string pause_text(std::chrono::milliseconds d) {
  return d < 1000ms ? fmt::format("{} ms", d.count()) : fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000);
}

// Redis at maxmemory under noeviction refuses writes (OOM) but still serves
// reads, acknowledgements and deletions: a chore's write that it refused is
// told once, and the relay goes on reading and handing over, which frees
// memory. Messages sent meanwhile wait in their outboxes (held).
bool out_of_memory(const Error& e) { return e.text.starts_with("OOM"); }
Status unless_full(Relay& r, Status st) {
  if (st) return st;
  if (!out_of_memory(st.error())) return st;
  // One cause, whichever command met it.
  warn<Warning::relay_full>(r.full_gate, r.s.node, redis::address_text(r.s.address));
  return {};
}

// A value read from Redis that no relay wrote is skipped, and told once.
void skip(Relay& r, const std::string& what) {
  if (r.skipped.insert(what).second) warn<Warning::relay_skipped>(r.s.node, what);
}

// Whether a live process here acts for the id without a listener (a `vesk
// mcp`, a host session's hooks): its messages wait in its spool here.
bool present_here(std::string_view id) {
  auto rows = list_presence(veskery_dir());
  if (!rows) return false;
  for (const auto& row : *rows)
    if (row.id == id && row.pid > 0 && platform::process_alive(static_cast<uint64_t>(row.pid))) return true;
  return false;
}

// A message from a mailbox or the outbox for an id of this machine: to its
// live listener here, or its spool while that listener cannot take it, or
// the spool of an id present here without a listener. With neither (it
// stopped, or moves to another node), `held`: nothing is spooled here, and
// the message stays where it was.
SendOutcome deliver_here(std::string_view target, std::string_view sender, std::string_view body,
                         std::string_view message_id) {
  static const RemoteRoute not_here = [](std::string_view id, std::string_view, std::string_view, std::string_view,
                                         bool live) -> std::optional<SendOutcome> {
    if (live || present_here(id)) return std::nullopt;
    return SendOutcome::held;
  };
  SendOutcome o = send_to_agent(target, sender, body, message_id, not_here);
  // Spooled because the listener died during the hand-over: its spool is
  // read only when the id runs here again. The entry stays in the mailbox
  // for the node where it runs next, in its order; the copy in the spool
  // is passed on or delivered under the same message id, and taken once.
  if (o == SendOutcome::spooled) {
    auto row = lookup_endpoint(target, veskery_dir());
    bool listener = row && row->pid && platform::process_alive(*row->pid);
    if (!listener && !present_here(target)) return SendOutcome::held;
  }
  return o;
}

// The ids of live listeners registered in this home, and of the ids present
// here without one (a `vesk mcp`, a host session's hooks): their messages
// wait in their spools here.
std::set<std::string> local_ids(const Relay& r) {
  std::set<std::string> ids;
  if (auto rows = list_agents(r.veskery))
    for (const auto& row : *rows)
      if (row.pid > 0 && platform::process_alive(static_cast<uint64_t>(row.pid))) ids.insert(row.id);
  if (auto present = list_presence(r.veskery))
    for (const auto& row : *present)
      if (row.pid > 0 && platform::process_alive(static_cast<uint64_t>(row.pid))) ids.insert(row.id);
  return ids;
}

// Scans the live listeners here: makes the mailbox group of each that
// started, and publishes them; with `all`, every one again (each heartbeat,
// so a Redis that lost its data learns them back and sees them running).
Status sync_directory(Relay& r, redis::Connection& c, bool all) {
  std::set<std::string> now = local_ids(r);
  std::vector<std::string> added, unopened;
  for (const auto& id : now) {
    if (all || !r.published.count(id)) added.push_back(id);
    if (!r.opened.count(id)) unopened.push_back(id);
    // Another node may hold entries of a mailbox that joins the read here.
    if (!r.published.count(id)) r.unsettled.insert(mailbox_key(id));
  }
  for (const auto& id : r.published)
    if (!now.count(id)) r.unsettled.erase(mailbox_key(id));
  if (auto st = open_mailboxes(c, unopened); !st) return st;
  r.opened.insert(unopened.begin(), unopened.end());
  if (!r.name_lost)
    if (auto st = publish(c, r.s.node, added); !st) return st;
  r.published = std::move(now);
  return {};
}

// Messages spooled here for an id whose listener now runs on another node
// go on to its mailbox under their message ids, and are marked taken here.
void pass_on_spooled(Relay& r, redis::Connection& c, const std::vector<RemoteAgent>& all) {
  for (const auto& a : all) {
    if (a.node == r.s.node || !a.live || r.published.count(a.id)) continue;
    if (!platform::exists(r.veskery / a.id / "spool.db")) continue;
    auto pending = count_pending(a.id, r.veskery);
    if (!pending || *pending == 0) continue;
    KeptSpool spool(r.veskery, a.id);
    auto drain = spool.begin_drain();
    if (!drain) continue;
    int passed = 0;
    for (const auto& row : drain->rows()) {
      const Message& m = row.message;
      std::string mid = is_message_id(m.id) ? m.id : new_message_id();
      if (!add_to_mailbox(c, mid, a.id, m.sender, m.body, r.s.node)) break;
      if (!drain->mark_delivered(row.row_id)) break;
      ++passed;
    }
    if (passed)
      print_status(kMarkOk, fmt::format("RELAY_PASSED_ON:{} {} message(s) spooled here for {} went on to its "
                                        "mailbox: it runs on node {}",
                                        r.s.node, passed, a.id, a.node));
  }
}

// Warns once each time Redis is found to have lost its data: the relay's
// own mark is gone.
Status check_mark(Relay& r, redis::Connection& c, bool first) {
  auto had = mark(c, r.node_id);
  if (!had) return had.error();
  if (!*had && !first)
    warn<Warning::relay_data_lost>(r.s.node, redis::address_text(r.s.address));
  return {};
}

// A heartbeat refused because another node id owns the name: on the first
// join of this run that ends the relay; later (Redis lost its data and a
// node of another home took the name meanwhile) the relay goes on reading
// its mailboxes and leaves presence to that node.
Status name_taken(Relay& r, const std::string& owner) {
  if (!r.ready_once) return Error{"TAKEN " + owner};
  if (!r.name_lost)
    warn<Warning::relay_name_lost>(r.s.node, r.s.node, shown_value(owner), r.node_id);
  r.name_lost = true;
  return {};
}

// Refreshes the heartbeat and presence, drains the old-form stream while it
// exists, and passes on what was spooled here for agents that run elsewhere now.
Status heartbeat(Relay& r, redis::Connection& c) {
  if (auto st = unless_full(r, check_mark(r, c, false)); !st) return st;
  // A name taken meanwhile is claimed again at each beat: it comes back to
  // this home as soon as Redis knows it held it first.
  if (r.name_lost) {
    auto back = claim(c, r.s.node, r.node_id, load_held_since(r.files, r.s.node));
    if (!back && !out_of_memory(back.error())) return back.error();
    if (back && !back->owner) {
      r.name_lost = false;
      print_status(kMarkOk, fmt::format("RELAY_NAME_BACK:{} the node name {} is this node's again", r.s.node, r.s.node));
    }
  }
  if (!r.name_lost) {
    Status st = beat(c, r.s.node, r.node_id);
    if (st) r.full_gate.clear();
    if (!st && st.error().text.starts_with("TAKEN ")) {
      // Taken while Redis had lost its data: this home held it first, and
      // takes it back (the other relay is told at its next beat).
      auto back = claim(c, r.s.node, r.node_id, load_held_since(r.files, r.s.node));
      if (!back) return back.error();
      if (back->owner)
        if (auto kept = name_taken(r, *back->owner); !kept) return kept;
    } else if (auto other = unless_full(r, st); !other) {
      return other;
    }
  }
  if (auto st = unless_full(r, sync_directory(r, c, true)); !st) return st;
  if (r.old_stream) {
    auto kept = keep_old_stream(c, r.s.node);
    if (!kept && !out_of_memory(kept.error())) return kept.error();
    if (kept) r.old_stream = *kept;
  } else {
    auto opened = open_old_stream(c, r.s.node);
    if (!opened && !out_of_memory(opened.error())) return opened.error();
    if (opened) r.old_stream = *opened;
  }
  std::vector<std::string> odd;
  auto all = all_entries(c, &odd);
  if (!all) return all.error();
  for (const auto& what : odd) skip(r, what);
  pass_on_spooled(r, c, *all);
  return {};
}

// Sends on what senders left in the outbox, in order, each to its target's
// mailbox (also when its listener runs here: it then comes back through the
// mailbox behind what waits there).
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
    const Message& m = row.message;
    raise_behind(r.files, row.target);
    auto added = add_to_mailbox(c, m.id, row.target, m.sender, m.body, r.s.node);
    if (!added && c.broken()) return added.error();
    if (!added) (void)unless_full(r, added.error());
    bool done = added.ok();
    // In order: a row that could not go keeps the ones behind it.
    if (!done || !remove_outbox(*r.outbox, row.seq)) break;
    ++forwarded;
  }
  if (forwarded)
    print_status(kMarkOk, fmt::format("RELAY_FORWARDED:{} {} message(s) from the outbox", r.s.node, forwarded));
  return {};
}

// Acknowledges the entries and deletes them from their streams in one
// pipeline: what was acknowledged is never read again, so it need not be kept.
Status acknowledge(redis::Connection& c, const std::map<std::string, std::vector<std::string>>& xids_by_key) {
  std::vector<std::vector<std::string_view>> commands;
  for (const auto& [key, xids] : xids_by_key) {
    if (xids.empty()) continue;
    std::vector<std::string_view> ack{"XACK", key, kGroup}, del{"XDEL", key};
    ack.insert(ack.end(), xids.begin(), xids.end());
    del.insert(del.end(), xids.begin(), xids.end());
    commands.push_back(std::move(ack));
    commands.push_back(std::move(del));
  }
  if (commands.empty()) return {};
  auto replies = c.pipeline(commands);
  if (!replies) return replies.error();
  for (const auto& v : *replies)
    if (v.is_error()) return Error{v.text};
  return {};
}

// Stream entry ids ("<ms>-<seq>") in the stream's order.
bool xid_before(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view x) {
    size_t dash = x.find('-');
    auto num = [](std::string_view t) {
      uint64_t v = 0;
      for (char ch : t) v = ch >= '0' && ch <= '9' ? v * 10 + static_cast<uint64_t>(ch - '0') : v;
      return v;
    };
    return std::pair{num(x.substr(0, dash)), dash == std::string_view::npos ? 0 : num(x.substr(dash + 1))};
  };
  return parts(a) < parts(b);
}

// Sorts a read's entries: the ones that fail a peer's checks, or sit in
// another id's mailbox, are reported and dropped; one from the old-form
// stream for an id that does not run here goes on to that id's mailbox under
// the same message id; the rest go to `local`, by target and sender. What
// is done with goes to `done`, by stream.
Status sort_entries(const Relay& r, redis::Connection& c, const std::vector<Entry>& entries,
                    std::map<std::string, std::vector<const Entry*>>& local,
                    std::map<std::string, std::vector<std::string>>& done) {
  std::string old_key = stream_key(r.s.node);
  for (const auto& e : entries) {
    if (e.deleted) {
      done[e.key].push_back(e.xid);
      continue;
    }
    auto problem = entry_problem(e);
    std::string target = field(e, "target"), sender = field(e, "sender");
    if (!problem && e.key != old_key && e.key != mailbox_key(target)) problem = "it is in another id's mailbox";
    if (problem) {
      warn<Warning::relay_rejected>(r.s.node, e.xid, e.key, *problem);
      done[e.key].push_back(e.xid);
      continue;
    }
    if (e.key == old_key && !r.published.count(target)) {
      auto added = add_to_mailbox(c, field(e, "id"), target, sender, field(e, "body"), field(e, "node"));
      if (!added) return added.error();
      print_status(kMarkOk, fmt::format("RELAY_PASSED_ON:{} the message {} to {} went on to its mailbox", r.s.node,
                                        field(e, "id"), target));
      done[e.key].push_back(e.xid);
      continue;
    }
    local[target + '\n' + sender].push_back(&e);
  }
  return {};
}

// A read: the entries, and for each mailbox of which another consumer holds
// entries, the oldest of those.
struct Read {
  std::vector<Entry> entries;
  std::map<std::string, std::string> held_elsewhere;
};

// Hands the entries to the couriers: one sender's messages to one target in
// order, different targets and senders side by side; what is done with
// without a hand-over (rejected, gone) is acknowledged at once. Exactly once
// holds by the message id: an entry handed over but not yet acknowledged
// when the relay dies is handed over again under the same id, which the
// listener and the spool take once. An entry younger than one another
// consumer holds of its mailbox waits (pending here; its mailbox is
// unsettled) so that it does not overtake it; one a courier holds already
// (read again from the pending entries) is left to it.
Status hand_over(Relay& r, redis::Connection& c, const Read& read) {
  if (read.entries.empty()) return {};
  std::vector<Entry> ready;
  for (const auto& e : read.entries) {
    auto held = read.held_elsewhere.find(e.key);
    if (held != read.held_elsewhere.end() && xid_before(held->second, e.xid)) {
      r.unsettled.insert(e.key);
      continue;
    }
    if (r.couriers->in_flight(e.key, e.xid)) continue;
    ready.push_back(e);
  }
  std::map<std::string, std::vector<const Entry*>> local;
  std::map<std::string, std::vector<std::string>> done;
  if (auto st = sort_entries(r, c, ready, local, done); !st) return st;
  for (const auto& [pair, group] : local) {
    std::vector<Entry> entries;
    for (const Entry* e : group) entries.push_back(*e);
    r.couriers->post(pair.substr(0, pair.find('\n')), std::move(entries));
  }
  return acknowledge(c, done);
}

// What the couriers finished: the entries taken are acknowledged; those of
// an id with no listener here are released for the node where it runs next;
// a mailbox with an entry not taken, or not tried behind one, is read again
// from its pending entries after kRetryAfter, and not before.
Status take_outcomes(Relay& r, redis::Connection& c) {
  Couriers::Outcome o = r.couriers->collect();
  std::map<std::string, std::vector<std::string>> done, released;
  for (const auto& e : o.taken) done[e.key].push_back(e.xid);
  for (const auto& e : o.not_here) released[e.key].push_back(e.xid);
  std::set<std::string> warned;
  for (const auto& e : o.failed) {
    // The first of a mailbox's entries that failed is the one tried.
    if (warned.insert(e.key).second) warn<Warning::relay_handover>(r.s.node, field(e, "id"), field(e, "target"));
    r.retry_at.emplace(e.key, Clock::now() + kRetryAfter);
  }
  for (const auto& [key, xids] : released) {
    if (auto st = release(c, key, r.s.node, xids); !st) return st;
    trace(fmt::format("[RELAY] released {} entries of {}: no listener of its id here\n", xids.size(), key));
    // A listener of the id that starts again here before the next scan
    // takes them then.
    r.retry_at.emplace(key, Clock::now() + kRetryAfter);
  }
  return acknowledge(c, done);
}

// Only a refusal of the credentials ends the relay; anything else (a lost
// connection, a server still loading, a stream that vanished with a server's
// data) is met by connecting again, which makes the groups anew.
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

// Removes what was not seen for kForgetAfter (directory.h).
Status forget(redis::Connection& c) {
  auto gone = forget_idle(c);
  if (!gone) return gone.error();
  if (*gone) trace(fmt::format("[RELAY] forgot {} id(s) not seen for {} days\n", *gone, kForgetAfter.count() / 86400));
  return {};
}

// Claims the node's name (a node id that took it meanwhile ends only a
// first join: name_taken), makes the mailbox groups of the live listeners
// here and publishes them with a first heartbeat, and forgets what has
// long been idle.
Status join(Relay& r, redis::Connection& c) {
  if (auto st = unless_full(r, check_mark(r, c, !r.ready_once)); !st) return st;
  auto claimed = claim(c, r.s.node, r.node_id, load_held_since(r.files, r.s.node));
  if (!claimed && !out_of_memory(claimed.error())) return claimed.error();
  // Out of memory, the name cannot be claimed now: the heartbeat does once Redis has room.
  if (!claimed) {
    (void)unless_full(r, claimed.error());
  } else if (claimed->owner) {
    if (auto st = name_taken(r, *claimed->owner); !st) return st;
  } else {
    // The home remembers since when it holds the name: should another take
    // it while Redis has lost its data, this one takes it back.
    save_held_since(r.files, r.s.node, claimed->since);
    r.name_lost = false;
  }
  r.published.clear();
  r.opened.clear();
  r.unsettled.clear();
  r.old_stream = false;
  r.reopen = false;
  if (auto st = heartbeat(r, c); !st) return st;
  return unless_full(r, forget(c));
}

void announce(Relay& r) {
  std::string redis = redis::address_text(r.s.address);
  print_status(kMarkOk, r.ready_once ? fmt::format("RELAY_RECONNECTED:{} redis={}", r.s.node, redis)
                                     : fmt::format("RELAY_READY:{} redis={} (trov v{})", r.s.node, redis, kVersion));
  if (!r.ready_once) platform::notify_ready();  // Type=notify: the unit is started once the relay has joined
  r.ready_once = true;
}

// How long the next read may wait: until the next chore is due, at most
// kReadBlock, and at least a millisecond (BLOCK 0 would wait for ever).
std::chrono::milliseconds read_wait(const Deadlines<Chore>& due) {
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(due.wait(Clock::now(), kReadBlock));
  return std::max(wait, std::chrono::milliseconds{1});
}

// Reads the mailboxes of the live listeners here (and the old-form stream
// while it exists) in one XREADGROUP. A mailbox's pending entries of this
// consumer come first (from id 0 on: when it joins the read, after a join,
// after it settled, and a while after a hand-over failed); then its new
// entries, waiting up to read_wait. An unsettled mailbox is not read for new
// entries. Each read is followed, in the same pipeline, by who else holds
// entries of the mailboxes read.
class MailboxReader {
 public:
  // The consumer's pending entries of the stream are read again from the start.
  void backlog(const std::string& key) { backlog_[key] = "0"; }

  Result<Read> next(Relay& r, redis::Connection& c, Deadlines<Chore>& due) {
    auto now = Clock::now();
    for (auto it = r.retry_at.begin(); it != r.retry_at.end();) {
      if (now < it->second) {
        ++it;
        continue;
      }
      backlog(it->first);
      it = r.retry_at.erase(it);
    }
    // A mailbox whose target has a full batch in hand waits for it.
    std::vector<std::string> keys;
    for (const auto& id : r.opened) {
      std::string key = mailbox_key(id);
      if (r.published.count(id) && !r.unsettled.count(key) && !r.retry_at.count(key) &&
          r.couriers->load(id) < static_cast<size_t>(kBatch))
        keys.push_back(std::move(key));
    }
    if (r.old_stream && !r.retry_at.count(stream_key(r.s.node))) keys.push_back(stream_key(r.s.node));
    // A mailbox new to the read may hold entries this consumer was handed
    // in an earlier run: pending entries first.
    for (const auto& k : keys)
      if (!read_.count(k)) backlog(k);
    read_ = std::set<std::string>(keys.begin(), keys.end());
    std::vector<std::string> history;
    for (const auto& k : keys)
      if (backlog_.count(k)) history.push_back(k);
    // While couriers work, their outcomes are taken soon after they come.
    auto wait = read_wait(due);
    if (r.couriers->busy()) wait = std::min(wait, kOutcomesEvery);
    for (const auto& [key, at] : r.retry_at)
      wait = std::max(std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(at - now)), 1ms);
    if (keys.empty()) {
      pause_unless_stopped(r, wait);
      return Read{};
    }
    const std::vector<std::string>& asked = history.empty() ? keys : history;
    std::string count = std::to_string(kBatch), block = std::to_string(wait.count());
    std::vector<std::string_view> args{"XREADGROUP", "GROUP", kGroup, r.s.node, "COUNT", count};
    if (history.empty()) args.insert(args.end(), {"BLOCK", block});
    args.push_back("STREAMS");
    args.insert(args.end(), asked.begin(), asked.end());
    for (const auto& k : asked) args.push_back(history.empty() ? std::string_view(">") : std::string_view(backlog_[k]));
    std::vector<std::vector<std::string_view>> commands{args};
    for (const auto& k : asked) commands.push_back({"XPENDING", k, kGroup});
    auto began = fs::file_time_type::clock::now();
    auto replies = c.pipeline(commands);
    if (!replies) return replies.error();
    const redis::Value& reply = (*replies)[0];
    if (reply.is_error()) {
      // A group is gone (Redis lost its data, or the key was removed): made
      // again before the next read.
      if (reply.text.starts_with("NOGROUP")) {
        r.reopen = true;
        for (const auto& k : keys) backlog(k);
        return Read{};
      }
      return Error{reply.text};
    }
    Read out;
    out.entries = entries_of_reply(reply);
    if (!history.empty()) {
      // The next read of the pending entries starts after these; a stream
      // whose pending entries were all read is read for new ones.
      std::set<std::string> got;
      for (const auto& e : out.entries) {
        backlog_[e.key] = e.xid;
        got.insert(e.key);
      }
      for (const auto& k : history)
        if (!got.count(k)) backlog_.erase(k);
    }
    for (size_t i = 0; i < asked.size(); ++i) {
      auto oldest = oldest_held_elsewhere(r, c, asked[i], (*replies)[i + 1]);
      if (!oldest) return oldest.error();
      if (*oldest) out.held_elsewhere[asked[i]] = **oldest;
    }
    if (history.empty()) lower_behind(r, out, began);
    return out;
  }

 private:
  // From XPENDING's summary of the stream: the oldest entry that a consumer
  // other than this one holds, when one does.
  static Result<std::optional<std::string>> oldest_held_elsewhere(Relay& r, redis::Connection& c,
                                                                  const std::string& key, const redis::Value& summary) {
    if (summary.kind != redis::Value::Kind::array || summary.items.size() < 4) return std::optional<std::string>();
    std::optional<std::string> oldest;
    for (const auto& h : summary.items[3].items) {
      if (h.items.size() != 2 || h.items[0].text == r.s.node) continue;
      auto first = c.command({"XPENDING", key, kGroup, "-", "+", "1", h.items[0].text});
      if (!first) return first.error();
      if (first->is_error() || first->items.empty() || first->items[0].items.empty()) continue;
      const std::string& xid = first->items[0].items[0].text;
      if (!oldest || xid_before(xid, *oldest)) oldest = xid;
    }
    return oldest;
  }

  // A mailbox read to its end (nothing new, nothing pending here or with
  // another consumer, nothing in a courier's hands) has nothing from this
  // home waiting: senders here may deliver to its listener directly again.
  // Only when the flag was last raised well before this read began: a send
  // that raised it then has added its message before the read, or was
  // slower than any sender is.
  static void lower_behind(Relay& r, const Read& read, fs::file_time_type began) {
    std::set<std::string> got;
    for (const auto& e : read.entries) got.insert(e.key);
    for (const auto& id : r.published) {
      std::string key = mailbox_key(id);
      if (got.count(key) || read.held_elsewhere.count(key) || r.couriers->load(id) > 0) continue;
      fs::path flag = r.files.behind(id);
      auto raised = platform::modified_time(flag);
      if (raised && *raised + kBehindSettles < began) platform::remove_file(flag);
    }
  }

  std::set<std::string> read_;
  // Where the pending read of each stream goes on, while it has not reached
  // the end of them.
  std::map<std::string, std::string> backlog_;
};

// Settles the unsettled mailboxes: the entries other consumers hold are
// claimed when they may be (at once from a node that no longer beats, after
// kClaimIdle from one that does, at once when released), and the mailbox is
// read again from this consumer's pending entries, in the stream's order;
// it is settled once nobody else holds any.
Status settle(Relay& r, redis::Connection& c, MailboxReader& reader) {
  for (auto it = r.unsettled.begin(); it != r.unsettled.end();) {
    const std::string& key = *it;
    auto held = holders(c, key);
    if (!held) return held.error();
    bool others = false;
    for (const auto& h : *held) {
      if (h.consumer == r.s.node) continue;
      // A consumer no relay would be: one that never beats.
      bool live = false;
      if (!h.plain) {
        skip(r, fmt::format("the consumer '{}' of {} (not a node name)", shown_value(h.consumer), key));
      } else {
        auto beats = c.command({"EXISTS", heartbeat_key(h.consumer)});
        if (!beats) return beats.error();
        live = !beats->is_error() && beats->integer == 1;
      }
      auto claimed = claim_held(c, key, h.consumer, r.s.node, live ? kClaimIdle : 0ms, kBatch);
      if (!claimed) return claimed.error();
      if (!claimed->empty())
        print_status(kMarkOk, fmt::format("RELAY_CLAIMED:{} {} message(s) of {} that node {} read and did not "
                                          "hand over",
                                          r.s.node, claimed->size(), key, shown_value(h.consumer)));
      if (static_cast<int64_t>(claimed->size()) < h.pending) others = true;
    }
    reader.backlog(key);
    it = others ? std::next(it) : r.unsettled.erase(it);
  }
  return {};
}

// The chores whose time has come: the heartbeat (which scans the registry
// too), else the registry scan; the outbox; forgetting what is long idle.
Status run_chores(Relay& r, redis::Connection& c, Deadlines<Chore>& due, MailboxReader& reader) {
  auto now = Clock::now();
  if (r.reopen || due.take(Chore::heartbeat, now)) {
    // A group went missing (Redis lost its data, or a mailbox was removed):
    // every group is made again, at once.
    if (r.reopen) {
      r.opened.clear();
      r.old_stream = false;
      r.reopen = false;
    }
    if (auto st = heartbeat(r, c); !st) return st;
    due.after(Chore::heartbeat, kHeartbeatEvery);
    due.after(Chore::scan, kScanEvery);
  } else if (due.take(Chore::scan, now)) {
    if (auto st = unless_full(r, sync_directory(r, c, false)); !st) return st;
    due.after(Chore::scan, kScanEvery);
  }
  // A mailbox that became unsettled is looked at once, then every scan.
  if (r.unsettled.empty()) {
    due.clear(Chore::settle);
  } else if (!due.set(Chore::settle) || due.take(Chore::settle, now)) {
    if (auto st = settle(r, c, reader); !st) return st;
    due.after(Chore::settle, kScanEvery);
  }
  if (due.take(Chore::outbox, now)) {
    if (auto st = forward_outbox(r, c); !st) return st;
    due.after(Chore::outbox, kOutboxEvery);
  }
  if (due.take(Chore::forget, now)) {
    if (auto st = unless_full(r, forget(c)); !st) return st;
    due.after(Chore::forget, kForgetEvery);
  }
  return {};
}

// An orderly stop: the node is away from now on (its heartbeat goes at once,
// not after its time to live); messages for its agents wait in their
// mailboxes until they run again, here or elsewhere.
void leave(Relay& r, redis::Connection& c) {
  if (!r.name_lost) (void)stop_beating(c, r.s.node, r.node_id);
}

// One connection's life: join, then chores and reads until a stop or a lost
// connection.
End serve(Relay& r, redis::Connection& c, std::string& why) {
  if (auto st = join(r, c); !st) return ending_of(c, st.error(), why);
  announce(r);
  Deadlines<Chore> due;
  due.after(Chore::heartbeat, kHeartbeatEvery);
  due.after(Chore::scan, kScanEvery);
  due.at(Chore::outbox, Clock::now());
  due.after(Chore::forget, kForgetEvery);
  MailboxReader reader;
  while (!*r.stop) {
    if (auto st = run_chores(r, c, due, reader); !st) return ending_of(c, st.error(), why);
    auto read = reader.next(r, c, due);
    if (!read) return ending_of(c, read.error(), why);
    if (auto st = hand_over(r, c, *read); !st) return ending_of(c, st.error(), why);
    if (auto st = take_outcomes(r, c); !st) return ending_of(c, st.error(), why);
  }
  (void)take_outcomes(r, c);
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
    warn<Warning::relay_duplicate>(r.s.node, path_text(home_path()));
    return std::nullopt;
  }
  auto node_id = load_node_id(r.files);
  if (!node_id) throw Fatal(fmt::format("Failed to make the node id in {}", path_text(r.files.node_id())), node_id.error().text);
  r.node_id = std::move(*node_id);
  if (auto db = open_outbox(r.files))
    r.outbox.emplace(std::move(*db));
  else
    warn<Warning::relay_outbox>(r.s.node, path_text(r.files.outbox()), db.error().text);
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
  Couriers couriers([](const Entry& e) {
    std::string target = field(e, "target"), sender = field(e, "sender");
    SendOutcome o = deliver_here(target, sender, field(e, "body"), field(e, "id"));
    trace(fmt::format("[RELAY] entry {} of {} for {} from {}@{}: {}", e.xid, e.key, target, sender,
                      shown_value(field(e, "node")),
                      o == SendOutcome::delivered ? "delivered\n"
                      : o == SendOutcome::spooled ? "spooled\n"
                      : o == SendOutcome::held    ? "no listener here\n"
                                                  : "not taken\n"));
    return o;
  });
  r.couriers = &couriers;
  Backoff backoff(kReconnect);
  bool saved = false;
  while (!*r.stop) {
    Link link = connect(s, true);
    if (link.reach == Reach::refused) {
      warn<Warning::relay_refused>(s.node, redis::address_text(s.address), link.problem);
      return kExitRefused;
    }
    if (link.reach == Reach::unreachable) {
      auto pause = backoff.next();
      // The first failure of a run of them is told; the rest only traced.
      if (backoff.failures() <= 2)
        warn<Warning::relay_unreachable>(s.node, link.problem, pause_text(pause), pause_text(kReconnect.cap));
      else
        trace(fmt::format("[RELAY] still unreachable: {}\n", link.problem));
      pause_unless_stopped(r, pause);
      continue;
    }
    // A Redis that may evict keys loses messages without a word: refused,
    // at start and at every reconnect, before anything is written.
    auto policy = eviction_policy(*link.conn);
    if (policy && !keeps_every_key(*policy)) {
      warn<Warning::relay_evicting>(s.node, redis::address_text(s.address), shown_value(*policy));
      return kExitRefused;
    }
    if (!policy && link.conn->broken()) {
      pause_unless_stopped(r, backoff.next());
      continue;
    }
    if (!policy)
      warn<Warning::relay_policy_unknown>(r.policy_gate, s.node, redis::address_text(s.address),
                                          shown_value(policy.error().text));
    // A user that may not run what the relay runs is refused now, not at
    // the first message (which would then wait unsaid).
    if (auto access = check_access(*link.conn); !access) {
      if (link.conn->broken()) {
        pause_unless_stopped(r, backoff.next());
        continue;
      }
      warn<Warning::relay_command_refused>(s.node, redis::address_text(s.address), shown_value(access.error().text));
      return kExitRefused;
    }
    save_once(r, saved);
    // Each connection that succeeds starts the pauses over.
    backoff.reset();
    std::string why;
    End end = serve(r, *link.conn, why);
    if (end == End::stopped) break;
    if (end == End::taken) {
      warn<Warning::relay_name_taken>(s.node, s.node, shown_value(why), r.node_id, s.address.host, s.address.port,
                                      s.node);
      return kExitRefused;
    }
    if (end == End::refused) {
      warn<Warning::relay_command_refused>(s.node, redis::address_text(s.address), why);
      return kExitRefused;
    }
    auto pause = backoff.next();
    warn<Warning::relay_disconnected>(s.node, why, pause_text(pause));
    pause_unless_stopped(r, pause);
  }
  print_status(kMarkStop, fmt::format("RELAY_TERMINATED:{}", s.node));
  return 0;
}

}  // namespace vesk::relay

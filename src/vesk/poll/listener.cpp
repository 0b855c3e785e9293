#include "vesk/poll/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/base/fatal.h"
#include "common/base/text.h"
#include "common/registry/registry.h"
#include "common/base/version.h"
#include "common/spool/spool.h"
#include "common/veskery/history.h"
#include "common/veskery/info.h"
#include "common/veskery/layout.h"
#include "common/veskery/perch.h"
#include "common/veskery/plugin.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/net.h"
#include "platform/process.h"
#include "vesk/new_alarm/alarms.h"
#include "vesk/poll/console.h"
#include "vesk/poll/endpoint.h"
#include "vesk/poll/event.h"
#include "vesk/poll/event_json.h"
#include "vesk/poll/handoff_child.h"
#include "vesk/poll/send.h"
#include "vesk/poll/wake.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;
using Ending = std::optional<int>;  // an exit status, or none for the `once` return

constexpr uint32_t kDefaultWaitCapMs = 500;
// Connections read at once; beyond this the oldest is dropped.
constexpr size_t kMaxOpenConnections = 128;
// How long an orderly stop keeps reading connections already made to it.
constexpr std::chrono::milliseconds kStopIntakeWindow{1000};
// In the perch; never removed (see platform::lock_exclusive).
constexpr const char* kPerchLockFile = "listener.lock";

struct Message {
  std::string sender;
  std::string body;
};

// A message read from the endpoint, with the connection that awaits its
// receipt (none once answered, or for a message kept in memory).
struct Incoming {
  Message message;
  std::optional<platform::Socket> conn;
};

// The endpoint's traffic between iterations.
struct Intake {
  std::deque<InboundConnection> open;
  bool endpoint_ready = false;
  bool accept_backoff = false;  // the last accept failed: skip the endpoint for one wait
  // Messages that could not be stored; retried every iteration.
  std::vector<Message> unstored;
  bool warned_unstored = false;
};

// Everything the loop keeps between iterations.
struct Listener {
  std::string id;
  bool live = false;
  bool psyche = false;
  bool once = false;
  uint64_t poll_interval_ms = 500;
  LoopSettings settings;
  fs::path veskery;
  fs::path perch;
  fs::path ready;
  fs::path info;
  fs::path idle_marker;  // present while the host is idle
  fs::path stop_file;
  std::optional<fs::path> plugin_registry;
  // (kind, <cwd>/.claude/<id>-<kind>.md) for commune and signoff; none
  // without a current directory.
  std::vector<std::pair<std::string, fs::path>> drop_files;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  platform::FileLock perch_lock;  // held for the listener's whole life
  std::optional<LoopbackEndpoint> endpoint;
  Intake intake;
  std::optional<ListenerSpool> spool;  // open from the perch lock on
  // Spool rows written out whose mark failed: not written again, marked later.
  std::set<int64_t> unmarked;
  PulseWatch pulse;
  std::optional<fs::path> cwd;
  std::set<std::string> announced_drops;
  std::optional<Clock::time_point> run_deadline;
  std::optional<Clock::time_point> spool_deadline;
  WakeWatch wake;              // the directories the checks look into
  bool wake_notified = false;  // the last wait ended with a change reported
};

bool env_set(const char* name) { return platform::env_var(name).has_value(); }

// The host's idle marker by the path kept from the start: a wake checks it
// with one stat, each delivery removes and restores it.
bool host_idle(const Listener& l) { return platform::exists(l.idle_marker); }
void remove_idle_marker(const Listener& l) { platform::remove_file(l.idle_marker); }
void create_idle_marker(const Listener& l) { (void)platform::write_file(l.idle_marker, ""); }

// ---- endpoint traffic ------------------------------------------------------

void acknowledge(Incoming& in) {
  if (in.conn) send_receipt(*in.conn);
  in.conn.reset();
}

void keep_open(Listener& l, InboundConnection conn) {
  auto& open = l.intake.open;
  open.push_back(std::move(conn));
  if (open.size() > kMaxOpenConnections) {
    open.pop_front();
    print_warning(fmt::format("CONNECTIONS:{} more than {} open; dropped the oldest", l.id, kMaxOpenConnections));
  }
}

// Takes every queued connection. A failed accept (out of descriptors, say)
// leaves the rest queued and keeps the endpoint out of the next wait, so the
// loop does not spin on a queue it cannot take.
void accept_queued(Listener& l) {
  if (!l.endpoint || !l.endpoint->socket().valid()) return;
  while (true) {
    auto conn = platform::accept_pending(l.endpoint->socket());
    if (!conn) {
      l.intake.accept_backoff = true;
      return;
    }
    if (!*conn) return;
    // Another user's connection is closed unread, while its peer still holds it.
    if (!admit_peer(**conn, l.id, l.endpoint->refusals())) continue;
    keep_open(l, InboundConnection{std::move(**conn), platform::Clock::now() + kFrameDeadline, {}});
  }
}

// Reads every open connection as far as it has arrived; returns the
// messages whose frames are complete. Failed and expired connections close.
std::vector<Incoming> read_open(Listener& l) {
  std::vector<Incoming> done;
  auto now = platform::Clock::now();
  std::erase_if(l.intake.open, [&](InboundConnection& c) {
    FrameProgress progress = read_progress(c);
    if (progress == FrameProgress::incomplete) return now >= c.deadline;
    if (progress == FrameProgress::complete) {
      if (auto text = frame_text(c)) {
        auto [sender, body] = split_reply_to(*text);
        done.push_back({{std::move(sender), std::move(body)}, std::move(c.socket)});
      }
    }
    return true;
  });
  return done;
}

// Waits up to `wait` for the endpoint (unless backing off), every open
// connection and, `with_watch`, a reported file change; no longer than the
// nearest connection deadline.
void wait_for_traffic(Listener& l, std::chrono::nanoseconds wait, bool with_watch = false) {
  std::vector<platform::WaitItem> items;
  bool with_endpoint = !l.intake.accept_backoff && l.endpoint && l.endpoint->socket().valid();
  l.intake.accept_backoff = false;
  if (with_endpoint) items.push_back({&l.endpoint->socket()});
  auto now = platform::Clock::now();
  for (const auto& c : l.intake.open) {
    items.push_back({&c.socket});
    wait = std::clamp<std::chrono::nanoseconds>(c.deadline - now, std::chrono::nanoseconds::zero(), wait);
  }
  const platform::Socket* watch = with_watch ? wake_waitable(l.wake) : nullptr;
  if (watch) items.push_back({watch});
  platform::wait_any_readable(items, wait);
  l.intake.endpoint_ready = with_endpoint && items[0].ready;
  l.wake_notified = watch && items.back().ready;
}

// Stores a message in the listener's own spool; one that cannot be stored is
// kept in memory (one warning) and retried on later iterations.
bool store(Listener& l, const Message& m) {
  if (l.spool->enqueue(m.sender, m.body)) return true;
  if (!l.intake.warned_unstored) {
    print_warning(fmt::format("SPOOL:{} cannot store a message; keeping it in memory and retrying", l.id));
    l.intake.warned_unstored = true;
  }
  return false;
}

// Stores what is kept in memory, then the new messages, acknowledging each
// one stored. A message that cannot be stored gets no receipt: its sender
// falls back to the spool itself, and the listener keeps a copy to retry.
void store_all(Listener& l, std::vector<Incoming>& incoming) {
  auto& kept = l.intake.unstored;
  std::vector<Message> retry = std::move(kept);
  kept.clear();
  // Once one fails the rest wait behind it, so they keep their order.
  for (auto& m : retry)
    if (!kept.empty() || !store(l, m)) kept.push_back(std::move(m));
  for (auto& in : incoming) {
    if (kept.empty() && store(l, in.message)) {
      acknowledge(in);
      continue;
    }
    kept.push_back(std::move(in.message));
    in.conn.reset();
  }
  if (kept.empty()) l.intake.warned_unstored = false;
}

// Before an orderly stop: the connections already made (queued or open) are
// read for up to kStopIntakeWindow, what arrives is spooled and acknowledged,
// and the endpoint stops listening, so later senders are refused at once and
// fall back to the spool themselves.
void take_in_queued(Listener& l) {
  if (!l.endpoint || !l.endpoint->socket().valid()) return;
  auto until = platform::Clock::now() + kStopIntakeWindow;
  while (true) {
    accept_queued(l);
    auto done = read_open(l);
    store_all(l, done);
    auto now = platform::Clock::now();
    if (l.intake.open.empty() || now >= until) break;
    wait_for_traffic(l, until - now);
  }
  l.intake.open.clear();
  l.endpoint->stop_listening();
  if (!l.intake.unstored.empty())
    print_warning(fmt::format("SPOOL:{} {} message(s) could not be stored before the stop", l.id,
                              l.intake.unstored.size()));
}

// ---- stops -----------------------------------------------------------------

Ending stop_terminated(Listener& l, bool remove_ready) {
  if (remove_ready) platform::remove_file(l.ready);
  if (l.endpoint) l.endpoint->deregister();
  take_in_queued(l);
  print_status(kMarkStop, fmt::format("TERMINATED:{}", l.id));
  return kExitOk;
}

Ending stop_signoff(Listener& l) {
  print_status(kMarkStop, fmt::format("STOP:{} (signoff dropped)", l.id));
  platform::remove_file(l.ready);
  l.endpoint->deregister();
  take_in_queued(l);
  clear_perch(l.perch);
  return kExitOk;
}

Ending stop_lifetime(Listener& l) {
  int64_t ended = now_secs();
  std::string stamp = local_timestamp();
  remove_idle_marker(l);
  l.endpoint->deregister_recorded();
  take_in_queued(l);
  if (l.settings.json_lines)
    (void)write_stdout(json_pulse_trigger(ended) + "\n");
  else
    (void)write_stdout(fmt::format("PULSE_TRIGGER ({})\n", stamp));
  return kExitOk;
}

Ending stop_stop_file(Listener& l) {
  platform::remove_file(l.perch / ".stop");
  return stop_terminated(l, true);
}

// After a delivery in `once` mode: unregistered, info marked busy, the
// socket closed by the release, no line.
Ending stop_once(Listener& l) {
  l.endpoint->deregister_recorded();
  take_in_queued(l);
  l.endpoint.reset();
  return std::nullopt;
}

// Standard output is gone: nobody can take deliveries any more. Messages not
// yet written go into the spool (spool rows simply stay unmarked), and the
// listener ends as on a console interrupt, so senders fall back to the spool.
Ending stop_output_lost(Listener& l, std::vector<Incoming> unwritten) {
  store_all(l, unwritten);
  return stop_terminated(l, true);
}

// ---- delivery --------------------------------------------------------------

// Loop deliveries pass spooled texts through the reply-to split, as received
// texts are; the start-up delivery writes the stored fields as they are.
Message message_of(const SpoolRow& row, bool resplit) {
  if (!resplit) return {row.from_id, row.body};
  auto [sender, body] = split_reply_to(row.from_id.empty() ? row.body : compose_reply_to(row.from_id, row.body));
  return {std::move(sender), std::move(body)};
}

// One delivered message in the output format the host chose.
bool emit_record(const Listener& l, const Message& m) {
  return l.settings.json_lines ? emit_json_event(l.id, m.sender, m.body) : emit_event(l.id, m.sender, m.body, l.psyche);
}

// Writes the drained rows and then the incoming messages as EVENT records.
// Each row is marked delivered right after its record was written, each
// incoming message acknowledged right after its record was written, so a
// kill repeats at most the message being written and loses none.
std::optional<Ending> write_messages(Listener& l, SpoolDrain* drain, bool resplit, std::vector<Incoming> incoming) {
  if (drain) {
    for (const SpoolRow& row : drain->rows()) {
      if (l.unmarked.count(row.id)) {
        if (drain->mark_delivered(row.id)) l.unmarked.erase(row.id);
        continue;
      }
      Message m = message_of(row, resplit);
      if (!emit_record(l, m)) return stop_output_lost(l, std::move(incoming));
      if (!drain->mark_delivered(row.id)) l.unmarked.insert(row.id);
    }
  }
  for (size_t i = 0; i < incoming.size(); ++i) {
    if (!emit_record(l, incoming[i].message))
      return stop_output_lost(l, std::vector<Incoming>(std::make_move_iterator(incoming.begin() + static_cast<long>(i)),
                                                       std::make_move_iterator(incoming.end())));
    acknowledge(incoming[i]);
  }
  return std::nullopt;
}

size_t pending_writes(const Listener& l, const SpoolDrain* drain) {
  size_t n = 0;
  if (drain)
    for (const auto& row : drain->rows()) n += l.unmarked.count(row.id) ? 0 : 1;
  return n;
}

// The delivery of loop steps 4, 11 and 13: the idle marker is removed before
// writing and restored afterwards unless `once` ends the listener.
std::optional<Ending> deliver(Listener& l, SpoolDrain* drain, std::vector<Incoming> incoming) {
  remove_idle_marker(l);
  if (auto end = write_messages(l, drain, true, std::move(incoming))) return end;
  if (l.once) return stop_once(l);
  create_idle_marker(l);
  return std::nullopt;
}

// ---- hand-over -------------------------------------------------------------

platform::EnvPairs child_environment() {
  auto is_ours = [](const std::string& name) {
    auto upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == "TROV_TRAMPOLINE_GUARD" || upper == "VESK_HANDOFF_CHILD";
  };
  platform::EnvPairs env;
  for (auto& pair : platform::environment())
    if (!is_ours(pair.first)) env.push_back(std::move(pair));
  env.emplace_back("VESK_HANDOFF_CHILD", "1");
  env.emplace_back("TROV_TRAMPOLINE_GUARD", "1");
  return env;
}

// The pause before the n-th respawn of a chain that keeps handing back:
// none for the first, then 250 ms doubling up to 8 s.
std::chrono::milliseconds respawn_pause(int respawns) {
  if (respawns <= 1) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(250LL << std::min(respawns - 2, 5));
}

Ending hand_over(Listener& l, fs::path target) {
  // Whatever ends here, the connections already made are spooled first.
  if (env_set("VESK_UNDER_WRAPPER")) {
    write_stderr(fmt::format("HANDOFF_DEFER:{}\n", l.id));
    take_in_queued(l);
    l.endpoint->close_quietly();  // the wrapper decides; the registry row stays
    return kExitDeferred;
  }
  if (env_set("VESK_HANDOFF_CHILD")) {
    l.endpoint->deregister();
    take_in_queued(l);
    platform::remove_file(l.ready);
    write_stderr(fmt::format("HANDOFF_BUBBLE:{}\n", l.id));
    return kExitBubble;
  }
  std::vector<std::string> args{"poll", l.id, "listen"};
  if (l.psyche)
    args.push_back("--psyche");
  else if (l.live)
    args.push_back("--live");
  for (int respawns = 0;; ++respawns) {
    if (auto pause = respawn_pause(respawns); pause.count() > 0) {
      if (respawns == 2)
        print_warning(fmt::format("HANDOFF_BACKOFF:{} the chain keeps handing back; pausing before each respawn", l.id));
      std::this_thread::sleep_for(pause);
    }
    print_status(kMarkOk, fmt::format("HANDOFF:{} target={}", l.id, platform::path_to_utf8(target)));
    l.endpoint->deregister();
    take_in_queued(l);
    platform::remove_file(l.ready);
    // The child takes the perch lock itself: the right to run passes to it.
    l.perch_lock.unlock();
    auto status = spawn_and_wait(target, args, child_environment());
    if (!status) {
      print_warning(fmt::format("HANDOFF_FAILED:{} {}", l.id, status.error().text));
      return kExitFailure;
    }
    if (*status != kExitBubble) return *status;
    auto next = handoff_target();
    if (!next) {
      print_warning(fmt::format("HANDOFF_RESPAWN_RACE:{} handoff_available=None after bubble", l.id));
      return kExitBubble;
    }
    print_status(kMarkOk, fmt::format("HANDOFF_RESPAWN:{} next={}", l.id, platform::path_to_utf8(*next)));
    target = *next;
  }
}

// ---- loop steps ------------------------------------------------------------

std::optional<Ending> scan_drop_files(Listener& l) {
  std::vector<std::pair<std::string, std::string>> found;  // kind, path text
  for (const auto& [kind, p] : l.drop_files) {
    if (!platform::exists(p)) continue;
    auto resolved = platform::canonical(p);
    found.emplace_back(kind, path_text(resolved ? *resolved : p));
  }
  std::erase_if(l.announced_drops, [&](const std::string& text) {
    return std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.second == text; });
  });
  std::vector<std::pair<std::string, std::string>> fresh;
  for (const auto& f : found)
    if (l.announced_drops.insert(f.second).second) fresh.push_back(f);
  for (const auto& [kind, text] : fresh) {
    std::string record = fmt::format("<EVENT type=\"file_drop\" kind=\"{}\" path=\"{}\" from=\"{}\"></EVENT>",
                                     escape_attribute(kind), escape_attribute(text), escape_attribute(l.id));
    send_to_agent(fmt::format("{}-psyche", l.id), l.id, record);
    if (kind == "signoff") return stop_signoff(l);
  }
  return std::nullopt;
}

std::optional<Ending> spool_patience(Listener& l) {
  if (!l.spool_deadline) return std::nullopt;
  if (host_idle(l)) {
    l.spool_deadline.reset();
    return std::nullopt;
  }
  auto count = l.spool->count_pending();
  if (count && *count == 0) {
    l.spool_deadline.reset();
    return std::nullopt;
  }
  if (Clock::now() < *l.spool_deadline) return std::nullopt;
  l.spool_deadline.reset();
  print_status(kMarkOk, fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", l.id));
  auto drain = l.spool->begin_drain();
  if (drain) return deliver(l, &*drain, {});
  if (l.once) {
    remove_idle_marker(l);
    return stop_once(l);
  }
  return std::nullopt;
}

// How long to wait: up to the poll interval, shortened to the start of the
// next future alarm's second, capped by the endpoint's wait cap. The wait
// keeps nanoseconds, so an alarm's wake is not rounded to a millisecond.
std::chrono::nanoseconds wait_time(Listener& l) {
  auto now = Clock::now();
  std::optional<int64_t> next = next_due_epoch(l.pulse.cache);
  auto wait = alarm_wait(next, std::chrono::system_clock::now(), std::chrono::milliseconds(l.poll_interval_ms));
  if (trace_enabled())
    write_stderr(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now={}\n", render_opt(next), render_instant(now)));
  auto left = std::max<std::chrono::nanoseconds>(wait - (Clock::now() - now), std::chrono::nanoseconds::zero());
  std::chrono::milliseconds cap(l.endpoint->poll_interval_ms().value_or(kDefaultWaitCapMs));
  return std::min<std::chrono::nanoseconds>(left, cap);
}

// Takes what arrived on the endpoint. Idle host: the spool's rows, then what
// was kept in memory, then the new messages are written out. Busy host: they
// are stored. Either way each new message is acknowledged once written or
// stored.
std::optional<Ending> intake(Listener& l) {
  if (l.intake.endpoint_ready) accept_queued(l);
  auto incoming = read_open(l);
  if (incoming.empty() && l.intake.unstored.empty()) return std::nullopt;
  if (host_idle(l)) {
    std::vector<Incoming> messages;
    for (auto& m : l.intake.unstored) messages.push_back({std::move(m), std::nullopt});
    l.intake.unstored.clear();
    l.intake.warned_unstored = false;
    for (auto& in : incoming) messages.push_back(std::move(in));
    if (l.unmarked.empty() && !l.spool->changed()) return deliver(l, nullptr, std::move(messages));
    auto drain = l.spool->begin_drain();
    return deliver(l, drain ? &*drain : nullptr, std::move(messages));
  }
  store_all(l, incoming);
  if (!l.spool_deadline) l.spool_deadline = Clock::now() + l.settings.spool_patience;
  return std::nullopt;
}

std::optional<Ending> deliver_when_idle(Listener& l) {
  if (!host_idle(l)) return std::nullopt;
  // Most wakes find nothing new: a stat and one read of the WAL index tell.
  if (l.unmarked.empty() && !l.spool->changed()) return std::nullopt;
  auto drain = l.spool->begin_drain();
  if (!drain) return std::nullopt;
  l.spool_deadline.reset();
  if (pending_writes(l, &*drain) == 0) {
    for (int64_t row : std::vector<int64_t>(l.unmarked.begin(), l.unmarked.end()))
      if (drain->mark_delivered(row)) l.unmarked.erase(row);
    return std::nullopt;
  }
  return deliver(l, &*drain, {});
}

// The file checks run when the wake says their files changed (wake.h); the
// first iteration runs them all, after and before its wait, since what
// changed before the watch was set was never reported.
Ending run_loop(Listener& l) {
  unsigned due = kCheckAll;
  for (bool first = true;; first = false) {
    if (due & kCheckPulse) check_pulse_change(l.pulse);
    if (due & kCheckDrops)
      if (auto end = scan_drop_files(l)) return *end;
    if (l.run_deadline && Clock::now() >= *l.run_deadline) return stop_lifetime(l);
    if (auto end = spool_patience(l)) return *end;
    if (l.stop_flag->load()) return stop_terminated(l, true);
    if ((due & kCheckReady) && !platform::exists(l.ready)) return stop_terminated(l, false);
    if ((due & kCheckStop) && platform::exists(l.stop_file)) return stop_stop_file(l);
    if (due & kCheckHandoff)
      if (auto target = handoff_target(l.plugin_registry)) return hand_over(l, *target);
    wait_for_traffic(l, wait_time(l), true);
    due = first ? unsigned{kCheckAll} : wake_checks(l.wake, l.wake_notified, Clock::now());
    if (auto end = intake(l)) return *end;
    if (trace_enabled())
      write_stderr(fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries\n", l.pulse.cache.size()));
    drain_due_into_cache(l.pulse, l.id, &*l.spool);
    // Also after this wake's own stores (fired alarms) and unfinished marks.
    if ((due & kCheckIdle) || !l.unmarked.empty() || l.spool->stored_undrained())
      if (auto end = deliver_when_idle(l)) return *end;
  }
}

// ---- start-up --------------------------------------------------------------

// The directories the loop's checks look into, and which entries matter.
std::vector<WatchSpot> watch_spots(const Listener& l) {
  auto name = [](const fs::path& p) { return platform::path_to_utf8(p.filename()); };
  std::vector<WatchSpot> spots;
  WatchSpot perch{l.perch, {{name(l.ready), kCheckReady}, {name(l.stop_file), kCheckStop}}};
  // The idle marker and the spool: another process's commit writes the
  // database or its log, and every store touches .has-messages.
  for (const fs::path& p : {l.idle_marker, has_messages_path(l.id)}) perch.entries.emplace_back(name(p), kCheckIdle);
  for (const char* spool : {"spool.db", "spool.db-wal", "spool.db-journal"}) perch.entries.emplace_back(spool, kCheckIdle);
  spots.push_back(std::move(perch));
  // Replaced by rename: the directory reports the new entry.
  spots.push_back({l.pulse.path.parent_path(), {{name(l.pulse.path), kCheckPulse}}});
  if (!l.drop_files.empty()) {
    WatchSpot drops{l.drop_files.front().second.parent_path(), {}};
    for (const auto& [kind, p] : l.drop_files) drops.entries.emplace_back(name(p), kCheckDrops);
    spots.push_back(std::move(drops));
  }
  if (l.plugin_registry)
    spots.push_back({l.plugin_registry->parent_path(), {{name(*l.plugin_registry), kCheckHandoff}}});
  return spots;
}

ListenerState choose_state(bool live, bool psyche, const fs::path& info) {
  if (psyche) return ListenerState::psyche;
  if (live) return ListenerState::live;
  // A running live listener keeps its state across restarts.
  if (auto text = platform::read_file(info)) {
    auto old = parse_info(*text);
    if (old && old->state == ListenerState::live) return ListenerState::live;
  }
  return ListenerState::listener;
}

void init_perch(const Listener& l) {
  if (auto s = platform::create_dirs(l.perch / "inbox"); !s) throw Fatal("Failed to create perch/inbox", s.error().text);
  platform::remove_file(l.ready);
  clear_inbox(l.perch);
  if (auto s = platform::write_file(l.ready, ""); !s) throw Fatal("Failed to create ready file", s.error().text);
  print_status(kMarkOk, fmt::format("READY:{} (trov v{})", l.id, kVersion));
}

std::string senders_text(const std::vector<SpoolRow>& rows) {
  std::set<std::string> senders;  // ascending byte order
  for (const auto& r : rows)
    if (!r.from_id.empty()) senders.insert(r.from_id);
  if (senders.empty()) return "anonymous";
  return fmt::format("{}", fmt::join(senders, ", "));
}

// The pid shown in the DUPLICATE line: the one the info file records, else
// the registry's; 0 when neither names another process.
uint32_t lock_holder_pid(const Listener& l, uint32_t own) {
  if (auto pid = read_info_pid(l.perch); pid && *pid != own) return *pid;
  if (auto pid = lookup_pid(l.id, l.veskery); pid && *pid != own) return *pid;
  return 0;
}

// One listener per id: the perch lock is taken before anything else touches
// the perch and held until the listener's run ends. A second start finds it
// held, whatever the info file says. The info file's pid is only shown.
bool take_perch_lock(Listener& l, uint32_t pid) {
  if (auto s = platform::create_dirs(l.perch); !s) throw Fatal("Failed to create perch/inbox", s.error().text);
  auto lock = platform::try_lock_exclusive(l.perch / kPerchLockFile);
  if (!lock) throw Fatal("Failed to lock the perch", lock.error().text);
  if (!lock->held()) {
    print_warning(fmt::format("DUPLICATE:{} already has an active listener (pid {})", l.id, lock_holder_pid(l, pid)));
    return false;
  }
  l.perch_lock = std::move(*lock);
  return true;
}

// Start-up delivery of what was queued while no listener ran. The info file
// is marked busy while it runs and gets the listener's pid back afterwards.
std::optional<Ending> deliver_queued(Listener& l, const InfoJson& info) {
  auto drain = l.spool->begin_drain();
  if (!drain || pending_writes(l, &*drain) == 0) return std::nullopt;
  mark_info_busy(l.info);
  remove_idle_marker(l);
  const auto& rows = drain->rows();
  if (rows.size() != 1)
    print_status(kMarkOk, fmt::format("DRAIN:{} queued messages (senders: {})", rows.size(), senders_text(rows)));
  if (auto end = write_messages(l, &*drain, false, {})) return end;
  if (l.once) return kExitOk;
  write_info(l.info, info);
  return std::nullopt;
}

}  // namespace

std::optional<int> run_listener(const std::string& id, const std::string& mode, bool fresh, bool live, bool psyche,
                                uint64_t poll_interval_ms, std::optional<std::string> session_id,
                                std::optional<uint64_t> timeout_secs, bool once, const LoopSettings& settings) {
  platform::init_network();
  Listener l;
  l.id = id;
  l.live = live;
  l.psyche = psyche;
  l.once = once;
  l.poll_interval_ms = poll_interval_ms;
  l.settings = settings;
  l.veskery = veskery_dir();
  l.perch = perch_in(l.veskery, id);
  l.ready = l.perch / "ready";
  l.info = l.perch / "info.json";
  l.idle_marker = idle_marker_path(id);
  l.stop_file = l.perch / ".stop";
  l.plugin_registry = plugin_registry_file();
  const uint32_t pid = platform::current_pid();

  if (!take_perch_lock(l, pid)) return kExitFailure;
  l.spool.emplace(l.veskery, l.id);
  if (fresh || !platform::exists(l.ready)) init_perch(l);

  if (!session_id) session_id = platform::env_var("VESK_SESSION_ID");
  if (!session_id) session_id = new_session_id();
  InfoJson info;
  info.vesk_id = id;
  info.started = local_timestamp();
  info.mode = mode;
  info.pid = PidValue{pid};
  info.session_id = *session_id;
  info.state = choose_state(live, psyche, l.info);
  info.parent_pid = find_host_pid();
  auto cwd = platform::current_dir();
  if (info.state == ListenerState::live && cwd) info.cwd = path_text(*cwd);
  write_info(l.info, info);
  update_project_history(id, project_names(), git_branch(cwd ? *cwd : fs::path()));

  l.stop_flag = std::make_shared<std::atomic<bool>>(false);
  (void)platform::register_console_interrupt(l.stop_flag);
  write_status(l.perch, id, pid, mode);

  if (auto end = deliver_queued(l, info)) return *end;

  auto endpoint = bind_endpoint(id, std::chrono::milliseconds(poll_interval_ms));
  if (!endpoint) {
    print_warning(fmt::format("Failed to bind: {}", endpoint.error().text));
    return kExitFailure;
  }
  l.endpoint.emplace(std::move(*endpoint));
  create_idle_marker(l);
  if (timeout_secs) l.run_deadline = deadline_after(Clock::now(), *timeout_secs);
  l.pulse = startup_scan(id, &*l.spool);
  l.cwd = platform::current_dir();
  if (l.cwd)
    for (const char* kind : {"commune", "signoff"})
      l.drop_files.emplace_back(kind, *l.cwd / ".claude" / platform::path_from_utf8(fmt::format("{}-{}.md", id, kind)));
  l.wake = open_wake_watch(watch_spots(l));
  return run_loop(l);
}

}  // namespace vesk

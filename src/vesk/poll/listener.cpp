#include "vesk/poll/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/clock.h"
#include "common/base/fatal.h"
#include "common/base/ids.h"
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
#include "vesk/poll/delivery.h"
#include "vesk/poll/endpoint.h"
#include "vesk/poll/event.h"
#include "vesk/poll/event_json.h"
#include "vesk/poll/handoff_child.h"
#include "vesk/poll/send.h"
#include "vesk/poll/wire.h"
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

// How long one iteration may spend writing output the host is slow to take;
// the rest waits for the next iteration, so the loop keeps taking and
// acknowledging messages and noticing stops.
constexpr std::chrono::milliseconds kOutputSlice{50};
// The longest wait while output waits for the host to read.
constexpr std::chrono::milliseconds kOutputRetry{10};
// A stop gives a record it began writing this long to be taken whole.
constexpr std::chrono::milliseconds kStopOutputWait{2000};
// A new message is written at once, without going through the spool, only
// when its lines fit this many bytes: a pipe that polls writable takes as
// many (PIPE_BUF on Linux) without blocking.
constexpr size_t kDirectWriteMax = 4096;

struct Message {
  std::string sender;
  std::string body;
  std::string id;  // the message id (see common/base/ids.h)
};

// A message read from the endpoint, with the connection that awaits its
// receipt (none once answered, or for a message kept in memory).
struct Incoming {
  Message message;
  std::optional<platform::Socket> conn;
};

// The endpoint's traffic between iterations.
// Output on its way to the host: the rendered records of drained spool rows,
// written as the host takes them. Each row is marked delivered once its last
// byte was written.
struct PendingRecord {
  std::optional<int64_t> row;  // none: nothing to mark
  std::string bytes;
  size_t written = 0;
};
struct Output {
  std::deque<PendingRecord> queue;
  std::optional<SpoolDrain> drain;  // the drain the queued rows came from
  bool delivering = false;          // the idle marker is removed for a delivery
};

struct Intake {
  std::deque<InboundConnection> open;
  bool endpoint_ready = false;
  bool accept_backoff = false;  // the last accept failed: skip the endpoint for one wait
  // Messages that could not be stored; retried every iteration.
  std::vector<Message> unstored;
  bool warned_unstored = false;
  RefusalLog bad_frames;  // frames dropped for not being UTF-8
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
  Output output;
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
    // Another user's connection is closed unread.
    auto policy = l.settings.strict_peers ? PeerPolicy::same_user_only : PeerPolicy::not_other_users;
    if (!admit_peer(**conn, l.id, policy, l.endpoint->refusals())) continue;
    keep_open(l, InboundConnection{std::move(**conn), platform::Clock::now() + kFrameDeadline, {}});
  }
}

// A frame's text: its id line when it has one (else a new id), its sender
// and its body.
Message message_of_frame(std::string_view text) {
  std::string id;
  if (auto with_id = split_message_id(text)) {
    id = std::move(with_id->first);
    text = with_id->second;
  } else {
    id = new_random_id();
  }
  auto [sender, body] = split_reply_to(text);
  return {std::move(sender), std::move(body), std::move(id)};
}

// A frame that is not valid UTF-8 cannot become a record: it is dropped,
// without a receipt, and reported at most once per kRefusalWarningGap.
void warn_bad_frame(Listener& l, platform::Clock::time_point now) {
  auto earlier = note_refusal(l.intake.bad_frames, now);
  if (!earlier) return;
  std::string more = *earlier ? fmt::format(" ({} more since the last warning)", *earlier) : "";
  print_warning(fmt::format("FRAME_DROPPED:{} a frame that is not valid UTF-8 was dropped unanswered{}", l.id, more));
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
        done.push_back({message_of_frame(*text), std::move(c.socket)});
      } else {
        warn_bad_frame(l, now);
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
  if (l.spool->enqueue(m.sender, m.body, m.id)) return true;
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

// ---- output ----------------------------------------------------------------

// One message in the output format the host chose, as written (each line
// with its line feed); none when the message is suppressed.
std::optional<std::string> render(const Listener& l, const Message& m) {
  auto delivery = classify_delivery(l.id, m.sender, m.body, m.id);
  if (!delivery) return std::nullopt;
  return l.settings.json_lines ? render_json_event(*delivery) : render_event(*delivery, l.psyche);
}

// Loop deliveries pass spooled texts through the reply-to split, as received
// texts are; the start-up delivery writes the stored fields as they are.
Message message_of(const SpoolRow& row, bool resplit) {
  if (!resplit) return {row.from_id, row.body, row.message_id};
  auto [sender, body] = split_reply_to(row.from_id.empty() ? row.body : compose_reply_to(row.from_id, row.body));
  return {std::move(sender), std::move(body), row.message_id};
}

void mark_row(Listener& l, SpoolDrain& drain, int64_t row) {
  if (!drain.mark_delivered(row)) l.unmarked.insert(row);
}

// A delivery takes the idle marker away while it writes.
void begin_delivery(Listener& l) {
  if (l.output.delivering) return;
  remove_idle_marker(l);
  l.output.delivering = true;
}

Ending stop_once(Listener& l);

// The delivery is written whole: the marker comes back, or `once` ends the
// listener.
std::optional<Ending> end_delivery(Listener& l) {
  l.output.delivering = false;
  if (l.once) return stop_once(l);
  create_idle_marker(l);
  return std::nullopt;
}

// Rows written before whose mark failed are marked now and not written
// again; the rest are rendered into the output queue (a suppressed one is
// marked at once). True when anything was queued.
bool queue_rows(Listener& l, SpoolDrain drain) {
  for (const SpoolRow& row : drain.rows()) {
    if (l.unmarked.count(row.id)) {
      if (drain.mark_delivered(row.id)) l.unmarked.erase(row.id);
      continue;
    }
    auto bytes = render(l, message_of(row, true));
    if (bytes)
      l.output.queue.push_back({row.id, std::move(*bytes), 0});
    else
      mark_row(l, drain, row.id);
  }
  l.output.drain.emplace(std::move(drain));
  return !l.output.queue.empty();
}

// Writes queued records until the deadline or until the host stops taking
// them; each row is marked right after its last byte, so a kill repeats at
// most the record being written. `lost` is set when standard output is gone.
std::optional<Ending> pump(Listener& l, Clock::time_point deadline, bool& lost) {
  auto& queue = l.output.queue;
  while (!queue.empty()) {
    PendingRecord& r = queue.front();
    auto n = write_stdout_within(std::string_view(r.bytes).substr(r.written), deadline);
    if (!n) {
      lost = true;
      return std::nullopt;
    }
    r.written += *n;
    if (r.written < r.bytes.size()) return std::nullopt;  // the host is slow: later
    if (r.row) mark_row(l, *l.output.drain, *r.row);
    queue.pop_front();
  }
  l.output.drain.reset();
  if (l.output.delivering) return end_delivery(l);
  return std::nullopt;
}

// Before a stop: a record already begun gets kStopOutputWait to be taken
// whole (and marked); records not begun stay in the spool, unwritten.
// A delivery cut short ends as a finished one would, with the idle marker
// back, and the stop then treats the marker as its kind demands.
void settle_output(Listener& l) {
  auto& queue = l.output.queue;
  bool delivering = std::exchange(l.output.delivering, false);
  if (!queue.empty() && queue.front().written > 0) {
    while (queue.size() > 1) queue.pop_back();
    bool lost = false;
    (void)pump(l, Clock::now() + kStopOutputWait, lost);
  }
  queue.clear();
  l.output.drain.reset();
  if (delivering) create_idle_marker(l);
}

// ---- stops -----------------------------------------------------------------

Ending stop_terminated(Listener& l, bool remove_ready) {
  settle_output(l);
  if (remove_ready) platform::remove_file(l.ready);
  if (l.endpoint) l.endpoint->deregister();
  take_in_queued(l);
  print_status(kMarkStop, fmt::format("TERMINATED:{}", l.id));
  return kExitOk;
}

Ending stop_signoff(Listener& l) {
  settle_output(l);
  print_status(kMarkStop, fmt::format("STOP:{} (signoff dropped)", l.id));
  platform::remove_file(l.ready);
  l.endpoint->deregister();
  take_in_queued(l);
  clear_perch(l.perch);
  return kExitOk;
}

Ending stop_lifetime(Listener& l) {
  settle_output(l);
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
  platform::remove_file(l.stop_file);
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
  l.output.queue.clear();
  store_all(l, unwritten);
  return stop_terminated(l, true);
}

// ---- delivery --------------------------------------------------------------

// The start-up delivery, before the endpoint opens: nobody waits for a
// receipt, so the rows are written in one go, each marked right after its
// record.
std::optional<Ending> write_queued(Listener& l, SpoolDrain& drain) {
  for (const SpoolRow& row : drain.rows()) {
    if (l.unmarked.count(row.id)) continue;
    auto bytes = render(l, message_of(row, false));
    if (bytes && !write_stdout(*bytes)) return stop_output_lost(l, {});
    mark_row(l, drain, row.id);
  }
  return std::nullopt;
}

size_t pending_writes(const Listener& l, const SpoolDrain* drain) {
  size_t n = 0;
  if (drain)
    for (const auto& row : drain->rows()) n += l.unmarked.count(row.id) ? 0 : 1;
  return n;
}

// Drains the spool into the output and writes what the host takes now: the
// delivery of loop steps 4 and 13.
std::optional<Ending> deliver_spool(Listener& l, SpoolDrain drain) {
  if (!queue_rows(l, std::move(drain))) {
    l.output.drain.reset();
    return std::nullopt;
  }
  begin_delivery(l);
  bool lost = false;
  auto end = pump(l, Clock::now() + kOutputSlice, lost);
  if (lost) return stop_output_lost(l, {});
  return end;
}

// Writes one new message, whose id the spool does not know, straight to
// standard output when the host takes it whole at once; then keeps it as delivered history under its id, so a
// copy its sender may store later is not written again. False when it was
// not written (it is then stored instead).
bool write_directly(Listener& l, const Message& m, const std::string& bytes, bool& lost) {
  if (bytes.size() > kDirectWriteMax) return false;
  // A message seen before (a second copy of one whose receipt went missing)
  // goes to the store, which keeps one copy and writes it once.
  auto seen = l.spool->holds(m.id);
  if (!seen || *seen) return false;
  begin_delivery(l);
  auto n = write_stdout_within(bytes, Clock::now());
  if (!n) {
    lost = true;
    return false;
  }
  if (*n == 0) return false;
  (void)l.spool->record_written(m.sender, m.body, m.id);
  // A terminal may take part of it: the rest follows as soon as it can.
  if (*n < bytes.size()) l.output.queue.push_back({std::nullopt, bytes, *n});
  return true;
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

// Respawns that follow a bubble at once, as a hand-over chain settling on
// a newly installed listener does; a chain that keeps handing back beyond
// them is paused before each further respawn.
constexpr int kPromptRespawns = 3;

// The pause before the n-th respawn: none for the prompt ones, then 250 ms
// doubling up to 8 s.
std::chrono::milliseconds respawn_pause(int respawns) {
  if (respawns <= kPromptRespawns) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(250LL << std::min(respawns - kPromptRespawns - 1, 5));
}

Ending hand_over(Listener& l, fs::path target) {
  settle_output(l);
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
      if (respawns == kPromptRespawns + 1)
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
  if (!l.spool_deadline || !l.output.queue.empty()) return std::nullopt;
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
  if (drain) return deliver_spool(l, std::move(*drain));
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
  std::chrono::nanoseconds cap = std::chrono::milliseconds(l.endpoint->poll_interval_ms().value_or(kDefaultWaitCapMs));
  if (!l.output.queue.empty()) cap = std::min<std::chrono::nanoseconds>(cap, kOutputRetry);
  return std::min<std::chrono::nanoseconds>(left, cap);
}

// Takes what arrived on the endpoint, with what is kept in memory first.
// While the host is idle, nothing waits before them and the host takes a
// message whole at once, it is written straight out; every other message is
// stored and then delivered from the spool as the host reads. Either way each
// message is acknowledged once written or stored, whatever the host does.
std::optional<Ending> intake(Listener& l) {
  if (l.intake.endpoint_ready) accept_queued(l);
  auto incoming = read_open(l);
  if (incoming.empty() && l.intake.unstored.empty()) return std::nullopt;
  std::vector<Incoming> messages;
  for (auto& m : l.intake.unstored) messages.push_back({std::move(m), std::nullopt});
  l.intake.unstored.clear();
  for (auto& in : incoming) messages.push_back(std::move(in));
  bool direct = host_idle(l) && l.output.queue.empty() && l.unmarked.empty() && !l.spool->changed();
  bool wrote = false;
  std::vector<Incoming> to_store;
  for (size_t i = 0; i < messages.size(); ++i) {
    Incoming& in = messages[i];
    if (direct) {
      auto bytes = render(l, in.message);
      bool lost = false;
      if (!bytes || write_directly(l, in.message, *bytes, lost)) {
        wrote = wrote || bytes.has_value();
        acknowledge(in);
        continue;
      }
      if (lost) {
        std::move(messages.begin() + static_cast<long>(i), messages.end(), std::back_inserter(to_store));
        return stop_output_lost(l, std::move(to_store));
      }
      direct = false;  // the rest keep their order behind this one
    }
    to_store.push_back(std::move(in));
  }
  store_all(l, to_store);
  if (!to_store.empty() && !host_idle(l) && !l.output.delivering && !l.spool_deadline)
    l.spool_deadline = Clock::now() + l.settings.spool_patience;
  if (wrote && l.output.queue.empty()) return end_delivery(l);
  return std::nullopt;
}

// Writes on what the host has not taken yet, or, once it is idle, what the
// spool holds.
std::optional<Ending> deliver_when_idle(Listener& l) {
  if (!l.output.queue.empty()) {
    bool lost = false;
    auto end = pump(l, Clock::now() + kOutputSlice, lost);
    if (lost) return stop_output_lost(l, {});
    return end;
  }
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
  return deliver_spool(l, std::move(*drain));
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
    // A replaced pulse file is read again before the firing: an alarm that
    // is already due when it is written fires in this wake, not the next.
    if (due & kCheckPulse) check_pulse_change(l.pulse);
    if (trace_enabled())
      write_stderr(fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries\n", l.pulse.cache.size()));
    drain_due_into_cache(l.pulse, l.id, &*l.spool);
    // Also after this wake's own stores (fired alarms), unfinished marks and
    // while output waits for the host.
    if ((due & kCheckIdle) || !l.unmarked.empty() || l.spool->stored_undrained() || !l.output.queue.empty())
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

// Sender names come from the wire as any peer wrote them; their control
// characters are shown as "&#N;", as in the EVENT records, so none reaches
// standard error raw.
std::string senders_text(const std::vector<SpoolRow>& rows) {
  std::set<std::string> senders;  // ascending byte order
  for (const auto& r : rows)
    if (!r.from_id.empty()) senders.insert(escape_controls(r.from_id));
  if (senders.empty()) return "anonymous";
  return fmt::format("{}", fmt::join(senders, ", "));
}

// The pid shown in the DUPLICATE line when the perch lock is held: the one
// the info file records, else the registry's; 0 when neither names another
// process.
uint32_t lock_holder_pid(const Listener& l, uint32_t own) {
  if (auto pid = read_info_pid(l.perch); pid && *pid != own) return *pid;
  if (auto pid = lookup_pid(l.id, l.veskery); pid && *pid != own) return *pid;
  return 0;
}

bool refuse_duplicate(const Listener& l, uint32_t other) {
  print_warning(fmt::format("DUPLICATE:{} already has an active listener (pid {})", l.id, other));
  return false;
}

// One listener per id. The perch lock is taken before anything else touches
// the perch and held until the listener's run ends; a listener of this build
// holds it, so a second start finds it held whatever the info file says. A
// listener of an older build holds no lock: for it the info file's live pid
// still refuses the start, except for a fresh start or a hand-over child,
// which take the id over.
bool take_perch_lock(Listener& l, uint32_t pid, bool fresh) {
  if (auto s = platform::create_dirs(l.perch); !s) throw Fatal("Failed to create perch/inbox", s.error().text);
  auto lock = platform::try_lock_exclusive(l.perch / kPerchLockFile);
  if (!lock) throw Fatal("Failed to lock the perch", lock.error().text);
  if (!lock->held()) return refuse_duplicate(l, lock_holder_pid(l, pid));
  if (!fresh && !env_set("VESK_HANDOFF_CHILD"))
    if (auto other = active_listener_pid(l.perch, pid)) return refuse_duplicate(l, *other);
  l.perch_lock = std::move(*lock);
  return true;
}

// Start-up delivery of what was queued while no listener ran. The info file
// is marked busy first and stays so: its pid no longer vouches for the id
// (the perch lock does), and nothing rewrites the record, so the project
// history written before stays.
std::optional<Ending> deliver_queued(Listener& l) {
  auto drain = l.spool->begin_drain();
  if (!drain || pending_writes(l, &*drain) == 0) return std::nullopt;
  mark_info_busy(l.info);
  remove_idle_marker(l);
  const auto& rows = drain->rows();
  if (rows.size() != 1)
    print_status(kMarkOk, fmt::format("DRAIN:{} queued messages (senders: {})", rows.size(), senders_text(rows)));
  if (auto end = write_queued(l, *drain)) return end;
  if (l.once) return kExitOk;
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

  if (!take_perch_lock(l, pid, fresh)) return kExitFailure;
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

  if (auto end = deliver_queued(l)) return *end;

  auto endpoint = bind_endpoint(id, std::chrono::milliseconds(poll_interval_ms));
  if (!endpoint) {
    print_warning(fmt::format("Failed to bind: {}", endpoint.error().text));
    return kExitFailure;
  }
  l.endpoint.emplace(std::move(*endpoint));
  create_idle_marker(l);
  if (timeout_secs) l.run_deadline = deadline_after(Clock::now(), *timeout_secs);
  l.pulse = startup_scan(id, &*l.spool,
                         std::min<std::chrono::nanoseconds>(kPulseLockWait, std::chrono::milliseconds(poll_interval_ms)));
  l.cwd = platform::current_dir();
  if (l.cwd)
    for (const char* kind : {"commune", "signoff"})
      l.drop_files.emplace_back(kind, *l.cwd / ".claude" / platform::path_from_utf8(fmt::format("{}-{}.md", id, kind)));
  l.wake = open_wake_watch(watch_spots(l));
  return run_loop(l);
}

}  // namespace vesk

// The poll loop: each iteration runs the file checks a wake calls for, waits
// for traffic, a change or the next alarm, then takes in, fires and delivers.
#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"
#include "base/deadlines.h"
#include "console/console.h"
#include "listener/state.h"
#include "message/event.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "relay/relay.h"
#include "send/send.h"
#include "storage/veskery/layout.h"
#include "storage/veskery/plugin.h"

namespace vesk::listener {

namespace {

constexpr uint32_t kDefaultWaitCapMs = 500;

// Drop files that appeared are announced to the psyche listener, once each
// until they go; a signoff file ends the listener.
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
                                     escape_attribute(kind), escape_attribute(text), escape_attribute(l.id()));
    send_to_agent(fmt::format("{}-psyche", l.id()), l.id(), record, {}, relay::remote_route());
    if (kind == "signoff") return stop_signoff(l);
  }
  return std::nullopt;
}

// Stored messages wait for the host to become idle, but no longer than the
// spool patience: then they are delivered anyway.
std::optional<Ending> spool_patience(Listener& l) {
  if (!l.output.patience_ran_out()) return std::nullopt;
  print_status(kMarkOk, fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", l.id()));
  HostOutput::Drained drained = l.output.drain_spool();
  if (drained == HostOutput::Drained::unreadable && l.options.once) {
    l.output.remove_idle_marker();
    return stop_once(l);
  }
  return deliver_spool(l, drained);
}

// Everything the loop must wake for at a time of its own; each wait runs to
// the nearest one, at most kSweepPeriod (kWatchedSweepPeriod while every
// check is notified), whatever else (a connection, a reported file change, a
// console interrupt breaking the wait) ends it sooner.
enum class Due {
  // The start of the next future alarm's second, or the retry of a firing
  // that failed.
  alarm,
  spool_patience,
  lifetime,
  // Every check runs at least this often, even with notifications.
  sweep,
  // The first open connection whose frame runs out of time.
  frame,
  // The next try of a spool that cannot be opened, or of messages that
  // could not be stored: each on its own back-off.
  retry,
  // What no notification reports: the checks of a listener without a watch
  // or of an unwatched directory, and the retries of a failed accept, of
  // unfinished marks and of stores not yet drained, come round every poll
  // interval. None when every check is notified and nothing waits: the
  // wait then ends only for a change, a connection, an interrupt or one of
  // the deadlines above.
  poll,
  count
};

// Without notifications, or with a check that nothing reports, the loop
// looks on every poll interval; so it does without a waitable interrupt.
bool needs_polling(Listener& l) {
  if (!l.interrupt || !watching(l.wake) || !watches_every_check(l.wake)) return true;
  return l.intake.accept_backoff || l.output.has_unmarked() || l.output.stored_undrained();
}

Deadlines<Due> deadlines(Listener& l, Clock::time_point now) {
  Deadlines<Due> d;
  // The alarm's wait keeps nanoseconds, so its wake is not rounded to a
  // millisecond.
  if (auto next = next_due_epoch(l.pulse.cache))
    d.at(Due::alarm, now + alarm_wait(next, std::chrono::system_clock::now(), kSweepPeriod));
  if (l.pulse.retry_at && *l.pulse.retry_at > now) d.at_latest(Due::alarm, l.pulse.retry_at);
  d.at_latest(Due::spool_patience, l.output.patience_deadline());
  d.at_latest(Due::lifetime, l.run_deadline);
  if (watching(l.wake)) d.at(Due::sweep, l.wake.next_sweep);
  d.at_latest(Due::frame, nearest_frame_deadline(l.intake));
  d.at_latest(Due::retry, l.output.retry_at());
  std::chrono::nanoseconds interval = std::min<std::chrono::nanoseconds>(
      std::chrono::milliseconds(l.endpoint.poll_interval_ms().value_or(kDefaultWaitCapMs)), l.options.poll_interval);
  if (needs_polling(l)) d.at(Due::poll, now + interval);
  return d;
}

// How long to wait: to the nearest deadline, or not at all once an
// interrupt came since the loop looked.
std::chrono::nanoseconds wait_time(Listener& l, bool tracing) {
  auto now = Clock::now();
  auto cap = watches_every_check(l.wake) ? kWatchedSweepPeriod : kSweepPeriod;
  auto at = deadlines(l, now).until(now, cap);
  if (tracing)
    write_stderr(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now={}\n", render_opt(next_due_epoch(l.pulse.cache)),
                             render_instant(now)));
  if (l.stop_flag->load()) return std::chrono::nanoseconds::zero();
  return std::max<std::chrono::nanoseconds>(at - Clock::now(), std::chrono::nanoseconds::zero());
}

// Fires the alarms that are due: written straight to an idle host when
// nothing waits before them, stored otherwise. Those written end their
// delivery here, as a direct write of a message does in the intake; a host
// gone ends the listener, with the alarms not written in the spool for the
// next one.
std::optional<Ending> fire_due_alarms(Listener& l, bool tracing) {
  // With no alarm there is nothing to fire; only the trace wants the call.
  if (l.pulse.cache.empty() && !tracing) return std::nullopt;
  HostOutput::Fired fired;
  drain_due_into_cache(l.pulse, l.id(), &l.output.spool(), [&](const std::vector<Message>& alarms) {
    fired = l.output.write_fired(alarms);
    return fired.written;
  });
  switch (fired.result) {
    case WriteResult::host_gone: return stop_output_lost(l);
    case WriteResult::not_now:
    case WriteResult::written: break;
  }
  if (fired.written > 0 && !l.output.writing()) return end_delivery(l);
  return std::nullopt;
}

}  // namespace

// The file checks run when the wake says their files changed (wake.h); the
// first iteration runs them all, after and before its wait, since what
// changed before the watch was set was never reported. The pulse file is
// looked at after each wait, right before the firing, and before the first
// wait only: the look before a later wait would repeat the one just made.
// The trace switch is read once per iteration (an environment lookup).
Ending run_loop(Listener& l) {
  unsigned due = kCheckAll;
  for (bool first = true;; first = false) {
    bool tracing = trace_enabled();
    if (first) check_pulse_change(l.pulse);
    if (due & kCheckDrops)
      if (auto end = scan_drop_files(l)) return *end;
    if (l.run_deadline && Clock::now() >= *l.run_deadline) return stop_lifetime(l);
    if (auto end = spool_patience(l)) return *end;
    if (l.stop_flag->load()) return stop_terminated(l, true);
    if ((due & kCheckReady) && !platform::exists(l.paths.ready)) return stop_terminated(l, false);
    if ((due & kCheckStop) && platform::exists(l.paths.stop)) return stop_stop_file(l);
    if (due & kCheckHandoff)
      if (auto target = handoff_target(l.plugin_registry)) return hand_over(l, *target);
    wait_for_traffic(l, wait_time(l, tracing), true);
    due = first ? unsigned{kCheckAll} : wake_checks(l.wake, l.wake_notified, Clock::now());
    if (auto end = intake(l)) return *end;
    // A replaced pulse file is read again before the firing: an alarm that
    // is already due when it is written fires in this wake, not the next.
    if (due & kCheckPulse) check_pulse_change(l.pulse);
    if (tracing)
      write_stderr(fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries\n", l.pulse.cache.size()));
    if (auto end = fire_due_alarms(l, tracing)) return *end;
    // Also after this wake's own stores (fired alarms), unfinished marks,
    // while output waits for the host (the wait covers standard output then)
    // and while a delivery goes on from the spool.
    if ((due & kCheckIdle) || l.output.has_unmarked() || l.output.stored_undrained() || l.output.writing() ||
        l.output.delivering())
      if (auto end = deliver_when_idle(l)) return *end;
  }
}

}  // namespace vesk::listener

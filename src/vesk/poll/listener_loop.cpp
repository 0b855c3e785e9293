// The poll loop: each iteration runs the file checks a wake calls for, waits
// for traffic, a change or the next alarm, then takes in, fires and delivers.
#include <fmt/format.h>

#include <algorithm>

#include "common/base/clock.h"
#include "common/veskery/layout.h"
#include "common/veskery/plugin.h"
#include "platform/fs.h"
#include "vesk/poll/console.h"
#include "vesk/poll/event.h"
#include "vesk/poll/listener_state.h"
#include "vesk/poll/send.h"
#include "vesk/relay/relay.h"

namespace vesk::listener {

namespace {

constexpr uint32_t kDefaultWaitCapMs = 500;
// The longest wait while output waits for the host to read.
constexpr std::chrono::milliseconds kOutputRetry{10};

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
  print_status(kMarkOk, fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", l.id()));
  auto drain = l.spool->begin_drain();
  if (drain) return deliver_spool(l, std::move(*drain));
  if (l.options.once) {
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
  auto wait = alarm_wait(next, std::chrono::system_clock::now(), l.options.poll_interval);
  if (trace_enabled())
    write_stderr(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now={}\n", render_opt(next), render_instant(now)));
  auto left = std::max<std::chrono::nanoseconds>(wait - (Clock::now() - now), std::chrono::nanoseconds::zero());
  std::chrono::nanoseconds cap = std::chrono::milliseconds(l.endpoint->poll_interval_ms().value_or(kDefaultWaitCapMs));
  if (!l.output.queue.empty()) cap = std::min<std::chrono::nanoseconds>(cap, kOutputRetry);
  return std::min<std::chrono::nanoseconds>(left, cap);
}

// Fires the alarms that are due. Those written to the host at once end
// their delivery here, as a direct write of a message does in the intake.
std::optional<Ending> fire_due_alarms(Listener& l) {
  // With no alarm there is nothing to fire; only the trace wants the call.
  if (l.pulse.cache.empty() && !trace_enabled()) return std::nullopt;
  size_t written = 0;
  drain_due_into_cache(l.pulse, l.id(), &*l.spool, [&](const std::vector<KeyedMessage>& alarms) {
    written = write_fired_now(l, alarms);
    return written;
  });
  if (written > 0 && l.output.queue.empty()) return end_delivery(l);
  return std::nullopt;
}

}  // namespace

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
    if ((due & kCheckReady) && !platform::exists(l.paths.ready)) return stop_terminated(l, false);
    if ((due & kCheckStop) && platform::exists(l.paths.stop)) return stop_stop_file(l);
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
    if (auto end = fire_due_alarms(l)) return *end;
    // Also after this wake's own stores (fired alarms), unfinished marks and
    // while output waits for the host.
    if ((due & kCheckIdle) || !l.output.unmarked.empty() || l.spool->stored_undrained() || !l.output.queue.empty())
      if (auto end = deliver_when_idle(l)) return *end;
  }
}

}  // namespace vesk::listener

// Every way a listener ends, and what each leaves for others to see: the
// registry row, the ready file, the idle marker and the info file.
#include <fmt/format.h>

#include "base/clock.h"
#include "console/console.h"
#include "listener/state.h"
#include "message/event_json.h"
#include "sqlite/sqlite.h"
#include "storage/veskery/info.h"
#include "storage/veskery/perch.h"

namespace vesk::listener {

namespace {

enum class Row { remove, keep };

// What one kind of stop does, in this order: a record already begun is
// settled, the idle marker and the ready file go, the registry row goes (or
// is kept for whoever takes the id over), the info file is marked busy, the
// connections already made are taken in (stored and acknowledged) and the
// endpoint stops listening, the perch is cleared, and the perch lock is
// given up.
struct StopPlan {
  bool remove_idle = false;
  bool remove_ready = false;
  Row row = Row::remove;
  bool info_busy = false;
  bool clear_perch = false;
  bool unlock_perch = false;
};

enum class Stop { terminated, terminated_ready_gone, signoff, lifetime, once, deferred, bubble, respawn };

constexpr StopPlan plan_of(Stop stop) {
  switch (stop) {
    // A console interrupt, a stop file, standard output gone.
    case Stop::terminated: return {.remove_ready = true};
    // Someone removed the ready file: nothing more to remove.
    case Stop::terminated_ready_gone: return {};
    case Stop::signoff: return {.remove_ready = true, .clear_perch = true};
    // The host is not idle after the lifetime's end; its info no longer vouches.
    case Stop::lifetime: return {.remove_idle = true, .info_busy = true};
    case Stop::once: return {.info_busy = true};
    // A wrapper decides what comes next: the row stays.
    case Stop::deferred: return {.row = Row::keep};
    case Stop::bubble: return {.remove_ready = true};
    // The child takes the perch lock itself: the right to run passes to it.
    case Stop::respawn: return {.remove_ready = true, .unlock_perch = true};
  }
  return {};
}

// The row removed at once, as a rule. A registry held by another
// connection past its busy time-out is tried again after the connections
// already made are taken in and the endpoint closed (senders then find the
// address refused and store for themselves), within kRegistryStopBudget.
void remove_row_when_held(Listener& l) {
  Registration& row = l.endpoint.registration();
  if (!row.held()) return;
  (void)while_registry_locked(
      [&] { return row.try_remove(); }, l.id(), l.paths.veskery, kRegistryStopBudget,
      fmt::format("its row is removed as soon as it can be, for up to {} s", kRegistryStopBudget.count()),
      "its row stays, and senders that find its process gone remove it");
  row.keep();  // removed, or left for good
}

void end_run(Listener& l, Stop stop) {
  const StopPlan plan = plan_of(stop);
  l.output.settle();
  if (plan.remove_idle) l.output.remove_idle_marker();
  if (plan.remove_ready) platform::remove_file(l.paths.ready);
  bool row_left = false;
  if (plan.row == Row::remove) {
    auto removed = l.endpoint.registration().try_remove();
    row_left = !removed && sqlite::is_busy(removed.error());
    if (!row_left) l.endpoint.registration().keep();  // removed, or failing for good
  } else {
    l.endpoint.registration().keep();
  }
  if (plan.info_busy) mark_info_busy(l.paths.info);
  take_in_queued(l);
  if (row_left) remove_row_when_held(l);
  if (plan.clear_perch) clear_perch(l.paths.dir);
  if (plan.unlock_perch) l.perch_lock.unlock();
}

}  // namespace

Ending stop_terminated(Listener& l, bool remove_ready) {
  end_run(l, remove_ready ? Stop::terminated : Stop::terminated_ready_gone);
  print_status(kMarkStop, fmt::format("TERMINATED:{}", l.id()));
  return kExitOk;
}

Ending stop_stop_file(Listener& l) {
  platform::remove_file(l.paths.stop);
  return stop_terminated(l, true);
}

Ending stop_signoff(Listener& l) {
  l.output.settle();
  print_status(kMarkStop, fmt::format("STOP:{} (signoff dropped)", l.id()));
  end_run(l, Stop::signoff);
  return kExitOk;
}

Ending stop_lifetime(Listener& l) {
  l.output.settle();
  int64_t ended = now_secs();
  std::string stamp = local_timestamp();
  end_run(l, Stop::lifetime);
  if (l.options.format == OutputFormat::jsonl)
    (void)write_stdout(json_pulse_trigger(ended) + "\n");
  else
    (void)write_stdout(fmt::format("PULSE_TRIGGER ({})\n", stamp));
  return kExitOk;
}

// After a delivery in `once` mode: unregistered, info marked busy, the
// socket closed (by the take-in), no line.
Ending stop_once(Listener& l) {
  end_run(l, Stop::once);
  return std::nullopt;
}

// Standard output is gone: nobody can take deliveries any more. Messages not
// yet written are in the spool by now (the output stored them; spool rows
// simply stay unmarked), and the listener ends as on a console interrupt, so
// senders fall back to the spool.
Ending stop_output_lost(Listener& l) {
  l.output.discard();
  return stop_terminated(l, true);
}

// As the terminated stop does for a listener with nothing bound yet.
Ending stop_output_lost_at_start(HostOutput& output, const PerchPaths& paths) {
  output.discard();
  platform::remove_file(paths.ready);
  print_status(kMarkStop, fmt::format("TERMINATED:{}", paths.id));
  return kExitOk;
}

Ending stop_deferred_to_wrapper(Listener& l) {
  l.output.settle();
  write_stderr(fmt::format("HANDOFF_DEFER:{}\n", l.id()));
  end_run(l, Stop::deferred);
  return kExitDeferred;
}

Ending stop_bubble(Listener& l) {
  end_run(l, Stop::bubble);
  write_stderr(fmt::format("HANDOFF_BUBBLE:{}\n", l.id()));
  return kExitBubble;
}

void stop_for_respawn(Listener& l) { end_run(l, Stop::respawn); }

void stop_abruptly(LoopbackEndpoint& endpoint, const PerchPaths& paths) {
  if (!endpoint.registration().held()) return;
  endpoint.registration().remove();
  mark_info_busy(paths.info);
}

void stop_abruptly(Listener& l) { stop_abruptly(l.endpoint, l.paths); }

}  // namespace vesk::listener

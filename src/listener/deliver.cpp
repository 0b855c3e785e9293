// The listener's deliveries: what it hands its HostOutput (listener_output.h)
// and what follows when a delivery ends or the host is gone.
#include "listener/state.h"

namespace vesk::listener {

namespace {

// How long one iteration may spend writing output the host is slow to take;
// the rest waits for the next iteration, so the loop keeps taking and
// acknowledging messages and noticing stops.
constexpr std::chrono::milliseconds kOutputSlice{50};

// One slice of writing what is queued.
std::optional<Ending> write_slice(Listener& l) {
  switch (l.output.pump(Clock::now() + kOutputSlice)) {
    case WriteResult::host_gone: return stop_output_lost(l, {});
    case WriteResult::not_now: return std::nullopt;
    case WriteResult::written: break;
  }
  if (l.output.delivering()) return end_delivery(l);
  return std::nullopt;
}

}  // namespace

// The delivery is written whole: the marker comes back, or `once` ends the
// listener.
std::optional<Ending> end_delivery(Listener& l) {
  l.output.end_delivery(!l.options.once);
  if (l.options.once) return stop_once(l);
  return std::nullopt;
}

// Drains the spool into the output and writes what the host takes now.
std::optional<Ending> deliver_spool(Listener& l, SpoolDrain drain) {
  if (!l.output.queue_rows(std::move(drain))) return std::nullopt;
  return write_slice(l);
}

// Alarms that fire while the host is idle and nothing waits before them go
// out as new messages do: written at once, then kept as delivered under their
// keys, all before the pulse file is rewritten, so the host sees an alarm
// without waiting for two flushes. Each is kept before the next is written:
// until then only the pulse file holds it, and a kill would fire it again,
// so a kill repeats at most the one alarm being written. Returns how many
// were written; the rest keep their order behind them in the spool.
size_t write_fired_now(Listener& l, const std::vector<Message>& alarms, bool& host_gone) {
  if (!l.output.may_write_directly(*l.spool)) return 0;
  size_t written = 0;
  for (const Message& m : alarms) {
    auto bytes = l.output.render(m);
    if (!bytes) break;
    WriteResult result = l.output.write_directly(*l.spool, m, *bytes, true);
    if (result == WriteResult::host_gone) host_gone = true;
    if (result != WriteResult::written) break;
    if (!l.output.record_direct_writes(*l.spool)) schedule_retries(l);
    ++written;
  }
  return written;
}

// Writes on what the host has not taken yet, or, once it is idle, what the
// spool holds.
std::optional<Ending> deliver_when_idle(Listener& l) {
  if (l.output.writing()) return write_slice(l);
  if (!l.output.host_idle()) return std::nullopt;
  // Most wakes find nothing new: a stat and one read of the WAL index tell.
  if (!l.output.has_unmarked() && !l.spool->changed()) return std::nullopt;
  auto drain = l.spool->begin_drain();
  if (!drain) return std::nullopt;
  l.spool_deadline.reset();
  if (l.output.pending(*drain) == 0) {
    l.output.mark_unmarked(*drain);
    return std::nullopt;
  }
  return deliver_spool(l, std::move(*drain));
}

}  // namespace vesk::listener

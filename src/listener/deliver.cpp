// The listener's deliveries: what it hands its HostOutput (output.h) and
// what follows when a delivery ends or the host is gone.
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
    case WriteResult::host_gone: return stop_output_lost(l);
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

std::optional<Ending> deliver_spool(Listener& l, HostOutput::Drained drained) {
  switch (drained) {
    case HostOutput::Drained::unreadable:
    case HostOutput::Drained::nothing: return std::nullopt;
    case HostOutput::Drained::queued: return write_slice(l);
  }
  return std::nullopt;
}

// Writes on what the host has not taken yet, or, once it is idle, what the
// spool holds. A delivery whose direct write the host did not take (the idle
// marker is away for it, nothing is queued) goes on with what that write
// and the messages behind it left in the spool, and ends, with the marker
// back, once nothing is left.
std::optional<Ending> deliver_when_idle(Listener& l) {
  if (l.output.writing()) return write_slice(l);
  bool resuming = l.output.delivering();
  if (!resuming && !l.output.host_idle()) return std::nullopt;
  // Most wakes find nothing new: a stat and one read of the WAL index tell.
  if (!resuming && !l.output.spool_changed()) return std::nullopt;
  HostOutput::Drained drained = l.output.drain_spool();
  if (resuming && drained != HostOutput::Drained::queued) return end_delivery(l);
  return deliver_spool(l, drained);
}

}  // namespace vesk::listener

// Output to the host. A delivery takes the idle marker away while it writes
// and puts it back once the host took every record whole. Records come from
// the spool (marked delivered right after their last byte, so a kill repeats
// at most the record being written) or, for a new message while the host is
// idle, straight from the endpoint.
#include <fmt/format.h>

#include "vesk/poll/console.h"
#include "vesk/poll/delivery.h"
#include "vesk/poll/event.h"
#include "vesk/poll/event_json.h"
#include "vesk/poll/listener_state.h"
#include "vesk/poll/wire.h"

namespace vesk::listener {

namespace {

// How long one iteration may spend writing output the host is slow to take;
// the rest waits for the next iteration, so the loop keeps taking and
// acknowledging messages and noticing stops.
constexpr std::chrono::milliseconds kOutputSlice{50};
// A stop gives a record it began writing this long to be taken whole.
constexpr std::chrono::milliseconds kStopOutputWait{2000};
// A new message is written at once, without going through the spool, only
// when its lines fit this many bytes: a pipe that polls writable takes as
// many (PIPE_BUF on Linux) without blocking.
constexpr size_t kDirectWriteMax = 4096;

// Loop deliveries pass spooled texts through the reply-to split, as received
// texts are; the start-up delivery writes the stored fields as they are.
Message message_of(const SpoolRow& row, bool resplit) {
  if (!resplit) return {row.from_id, row.body, row.message_id};
  auto [sender, body] = split_reply_to(row.from_id.empty() ? row.body : compose_reply_to(row.from_id, row.body));
  return {std::move(sender), std::move(body), row.message_id};
}

void mark_row(Listener& l, SpoolDrain& drain, int64_t row) {
  if (!drain.mark_delivered(row)) l.output.unmarked.insert(row);
}

void begin_delivery(Listener& l) {
  if (l.output.delivering) return;
  remove_idle_marker(l);
  l.output.delivering = true;
}

// Rows written before whose mark failed are marked now and not written
// again; the rest are rendered into the output queue (a suppressed one is
// marked at once). True when anything was queued.
bool queue_rows(Listener& l, SpoolDrain drain) {
  for (const SpoolRow& row : drain.rows()) {
    if (l.output.unmarked.count(row.id)) {
      if (drain.mark_delivered(row.id)) l.output.unmarked.erase(row.id);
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
// them; each row is marked right after its last byte. `lost` is set when
// standard output is gone.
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

}  // namespace

bool host_idle(const Listener& l) { return platform::exists(l.paths.idle_marker); }
void remove_idle_marker(const Listener& l) { platform::remove_file(l.paths.idle_marker); }
void create_idle_marker(const Listener& l) { (void)platform::write_file(l.paths.idle_marker, ""); }

std::optional<std::string> render(const Listener& l, const Message& m) {
  auto delivery = classify_delivery(l.id(), m.sender, m.body, m.id);
  if (!delivery) return std::nullopt;
  return l.options.format == OutputFormat::jsonl ? render_json_event(*delivery) : render_event(*delivery, l.psyche());
}

// The delivery is written whole: the marker comes back, or `once` ends the
// listener.
std::optional<Ending> end_delivery(Listener& l) {
  l.output.delivering = false;
  if (l.options.once) return stop_once(l);
  create_idle_marker(l);
  return std::nullopt;
}

// A record already begun gets kStopOutputWait to be taken whole (and
// marked); records not begun stay in the spool, unwritten. A delivery cut
// short ends as a finished one would, with the idle marker back, and the stop
// then treats the marker as its kind demands.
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

// The start-up delivery, before the endpoint opens: nobody waits for a
// receipt, so the rows are written in one go, each marked right after its
// record.
std::optional<Ending> write_queued(Listener& l, SpoolDrain& drain) {
  for (const SpoolRow& row : drain.rows()) {
    if (l.output.unmarked.count(row.id)) continue;
    auto bytes = render(l, message_of(row, false));
    if (bytes && !write_stdout(*bytes)) return stop_output_lost(l, {});
    mark_row(l, drain, row.id);
  }
  return std::nullopt;
}

size_t pending_writes(const Listener& l, const SpoolDrain* drain) {
  size_t n = 0;
  if (drain)
    for (const auto& row : drain->rows()) n += l.output.unmarked.count(row.id) ? 0 : 1;
  return n;
}

// Drains the spool into the output and writes what the host takes now.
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

namespace {

// Said once per cause: while spool.db cannot be opened, new messages go
// straight to an idle host, as that is the only road left to them.
void warn_spool_unusable(Listener& l, const std::string& error) {
  if (l.output.spool_warning == error) return;
  l.output.spool_warning = error;
  print_warning(fmt::format("SPOOL:{} spool.db cannot be used ({}); new messages are written straight to the host "
                            "while it is idle",
                            l.id(), error));
}

// Whether a message with this id was written or stored before: in this
// batch of direct writes or in the spool (or the spool cannot tell). A spool
// that cannot be opened holds nothing this listener can deliver, so only
// the batch counts then.
bool written_before(Listener& l, const std::string& id) {
  for (const WrittenMessage& w : l.output.unrecorded)
    if (w.message_id == id) return true;
  auto seen = l.spool->holds(id);
  if (seen) return *seen;
  if (const auto& error = l.spool->open_error()) {
    warn_spool_unusable(l, *error);
    return false;
  }
  return true;
}

}  // namespace

// Writes one new message, whose id the spool does not know, straight to
// standard output when the host takes it whole at once; it is then kept as
// delivered history under its id (record_direct_writes), so a copy its
// sender may store later is not written again. False when it was not
// written (it is then stored instead).
bool write_directly(Listener& l, const Message& m, const std::string& bytes, bool& lost, bool fired_alarm) {
  if (bytes.size() > kDirectWriteMax) return false;
  // A message seen before (a second copy of one whose receipt went missing)
  // goes to the store, which keeps one copy and writes it once.
  if (written_before(l, m.id)) return false;
  begin_delivery(l);
  auto n = write_stdout_within(bytes, Clock::now());
  if (!n) {
    lost = true;
    return false;
  }
  if (*n == 0) return false;
  l.output.unrecorded.push_back({m.sender, m.body, m.id, fired_alarm});
  // A terminal may take part of it: the rest follows as soon as it can.
  if (*n < bytes.size()) l.output.queue.push_back({std::nullopt, bytes, *n});
  return true;
}

// One commit for every message written straight out since the last. A
// failure loses only the history that keeps a late copy from being written
// again; the messages themselves are out.
void record_direct_writes(Listener& l) {
  if (l.output.unrecorded.empty()) return;
  (void)l.spool->record_written(l.output.unrecorded);
  l.output.unrecorded.clear();
}

// Nothing may wait before a new message: no record on its way, no row left
// unmarked, nothing deliverable in the spool. A spool that cannot be opened
// has nothing to deliver.
bool may_write_directly(Listener& l) {
  if (!host_idle(l) || !l.output.queue.empty() || !l.output.unmarked.empty()) return false;
  return !l.spool->changed() || l.spool->open_error();
}

// Alarms that fire while the host is idle and nothing waits before them go
// out as new messages do: written at once, then kept as delivered under their
// keys, all before the pulse file is rewritten, so the host sees an alarm
// without waiting for two flushes. Each is kept before the next is written:
// until then only the pulse file holds it, and a kill would fire it again,
// so a kill repeats at most the one alarm being written. Returns how many
// were written; the rest keep their order behind them in the spool.
size_t write_fired_now(Listener& l, const std::vector<KeyedMessage>& alarms) {
  if (!may_write_directly(l)) return 0;
  size_t written = 0;
  for (const KeyedMessage& a : alarms) {
    Message m{std::string(l.id()), a.body, a.key};
    auto bytes = render(l, m);
    bool lost = false;
    if (!bytes || !write_directly(l, m, *bytes, lost, true)) break;
    record_direct_writes(l);
    ++written;
  }
  return written;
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
  if (l.output.unmarked.empty() && !l.spool->changed()) return std::nullopt;
  auto drain = l.spool->begin_drain();
  if (!drain) return std::nullopt;
  l.spool_deadline.reset();
  if (pending_writes(l, &*drain) == 0) {
    for (int64_t row : std::vector<int64_t>(l.output.unmarked.begin(), l.output.unmarked.end()))
      if (drain->mark_delivered(row)) l.output.unmarked.erase(row);
    return std::nullopt;
  }
  return deliver_spool(l, std::move(*drain));
}

}  // namespace vesk::listener

#include "listener/output.h"

#include <fmt/format.h>

#include <utility>

#include "platform/fs.h"
#include "console/console.h"
#include "message/delivery.h"
#include "message/event.h"
#include "message/event_json.h"
#include "message/wire.h"

namespace vesk::listener {

namespace {

// A stop gives a record it began writing this long to be taken whole.
constexpr std::chrono::milliseconds kStopOutputWait{2000};
// A new message is written at once, without going through the spool, only
// when its lines fit this many bytes: a pipe that polls writable takes as
// many (PIPE_BUF on Linux) without blocking.
constexpr size_t kDirectWriteMax = 4096;

}  // namespace

HostOutput::HostOutput(fs::path idle_marker, std::string id, OutputFormat format, bool psyche)
    : idle_marker_(std::move(idle_marker)), id_(std::move(id)), format_(format), psyche_(psyche) {}

bool HostOutput::host_idle() const { return platform::exists(idle_marker_); }
void HostOutput::remove_idle_marker() const { platform::remove_file(idle_marker_); }
void HostOutput::create_idle_marker() const { (void)platform::write_file(idle_marker_, ""); }

std::optional<std::string> HostOutput::render(const Message& m) const {
  return render(classify_delivery(id_, m.sender, m.body, m.id));
}

std::optional<std::string> HostOutput::render(const std::optional<Delivery>& delivery) const {
  if (!delivery) return std::nullopt;
  return format_ == OutputFormat::jsonl ? render_json_event(*delivery) : render_event(*delivery, psyche_);
}

void HostOutput::begin_delivery() {
  if (delivering_) return;
  remove_idle_marker();
  delivering_ = true;
}

void HostOutput::end_delivery(bool restore) {
  delivering_ = false;
  if (restore) create_idle_marker();
}

void HostOutput::mark_row(SpoolDrain& drain, int64_t row) {
  if (!drain.mark_delivered(row)) unmarked_.insert(row);
}

size_t HostOutput::pending(const SpoolDrain& drain) const {
  size_t n = 0;
  for (const auto& row : drain.rows()) n += unmarked_.count(row.row_id) ? 0 : 1;
  return n;
}

void HostOutput::mark_unmarked(SpoolDrain& drain) {
  for (int64_t row : std::vector<int64_t>(unmarked_.begin(), unmarked_.end()))
    if (drain.mark_delivered(row)) unmarked_.erase(row);
}

// Rows written before whose mark failed are marked now and not written
// again; the rest are rendered into the queue (a suppressed one is marked
// at once).
bool HostOutput::queue_rows(SpoolDrain drain) {
  for (const SpoolRow& row : drain.rows()) {
    if (unmarked_.count(row.row_id)) {
      if (drain.mark_delivered(row.row_id)) unmarked_.erase(row.row_id);
      continue;
    }
    auto bytes = render(stored_delivery(id_, row.message));
    if (bytes)
      queue_.push_back({row.row_id, std::move(*bytes), 0});
    else
      mark_row(drain, row.row_id);
  }
  if (queue_.empty()) return false;
  drain_.emplace(std::move(drain));
  begin_delivery();
  return true;
}

WriteResult HostOutput::pump(Clock::time_point deadline) {
  while (!queue_.empty()) {
    PendingRecord& r = queue_.front();
    auto n = write_stdout_within(std::string_view(r.bytes).substr(r.written), deadline);
    if (!n) return WriteResult::host_gone;
    r.written += *n;
    if (r.written < r.bytes.size()) return WriteResult::not_now;  // the host is slow: later
    if (r.row) mark_row(*drain_, *r.row);
    queue_.pop_front();
  }
  drain_.reset();
  return WriteResult::written;
}

// Unlike the loop's deliveries (stored_delivery), the start-up delivery
// writes the stored fields as they are, without the reply-to split.
WriteResult HostOutput::write_all(SpoolDrain& drain) {
  for (const SpoolRow& row : drain.rows()) {
    if (unmarked_.count(row.row_id)) continue;
    auto bytes = render(row.message);
    if (bytes && !write_stdout(*bytes)) return WriteResult::host_gone;
    mark_row(drain, row.row_id);
  }
  return WriteResult::written;
}

void HostOutput::settle() {
  bool delivering = std::exchange(delivering_, false);
  if (!queue_.empty() && queue_.front().written > 0) {
    while (queue_.size() > 1) queue_.pop_back();
    (void)pump(Clock::now() + kStopOutputWait);
  }
  queue_.clear();
  drain_.reset();
  if (delivering) create_idle_marker();
}

// Said once per cause: while spool.db cannot be opened, new messages go
// straight to an idle host, as that is the only road left to them.
void HostOutput::warn_spool_unusable(const std::string& error) {
  if (spool_warning_ == error) return;
  spool_warning_ = error;
  print_warning(fmt::format("SPOOL:{} spool.db cannot be used ({}); new messages are written straight to the host "
                            "while it is idle",
                            id_, error));
}

// Whether a message with this id was written or stored before: in this
// batch of direct writes or in the spool (or the spool cannot tell). A spool
// that cannot be opened holds nothing this listener can deliver, so only
// the batch counts then.
bool HostOutput::written_before(ListenerSpool& spool, const std::string& id, std::optional<bool> spool_holds) {
  for (const WrittenMessage& w : unrecorded_)
    if (w.message.id == id) return true;
  if (spool_holds) return *spool_holds;
  auto seen = spool.holds(id);
  if (seen) return *seen;
  if (const auto& error = spool.open_error()) {
    warn_spool_unusable(*error);
    return false;
  }
  return true;
}

bool HostOutput::id_names_other(const Message& m) const {
  for (const WrittenMessage& w : unrecorded_)
    if (w.message.id == m.id && (w.message.sender != m.sender || w.message.body != m.body)) return true;
  return false;
}

// A spool that cannot be opened has nothing to deliver.
bool HostOutput::may_write_directly(ListenerSpool& spool) const {
  if (!host_idle() || !queue_.empty() || !unmarked_.empty()) return false;
  return !spool.changed() || spool.open_error();
}

// The message, whose id the spool does not know, is then kept as delivered
// history under its id (record_direct_writes), so a copy its sender may
// store later is not written again. A message seen before (a second copy of
// one whose receipt went missing) goes to the store, which keeps one copy
// and writes it once.
WriteResult HostOutput::write_directly(ListenerSpool& spool, const Message& m, const std::string& bytes,
                                       bool fired_alarm, std::optional<bool> spool_holds) {
  if (bytes.size() > kDirectWriteMax) return WriteResult::not_now;
  if (written_before(spool, m.id, spool_holds)) return WriteResult::not_now;
  begin_delivery();
  auto n = write_stdout_within(bytes, Clock::now());
  if (!n) return WriteResult::host_gone;
  if (*n == 0) return WriteResult::not_now;
  unrecorded_.push_back({m, fired_alarm});
  // A terminal may take part of it: the rest follows as soon as it can.
  if (*n < bytes.size()) queue_.push_back({std::nullopt, bytes, *n});
  return WriteResult::written;
}

// The messages themselves are out; what a failure holds back is the history
// that keeps a late copy from being written again, so it is owed rather than
// dropped. Until it is kept, written_before and id_names_other find the
// messages here.
bool HostOutput::record_direct_writes(ListenerSpool& spool) {
  if (unrecorded_.empty()) return true;
  if (!spool.record_written(unrecorded_)) return false;
  unrecorded_.clear();
  return true;
}

}  // namespace vesk::listener

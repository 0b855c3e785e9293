#include "listener/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/ids.h"
#include "console/console.h"
#include "console/warnings.h"
#include "message/delivery.h"
#include "message/event.h"
#include "message/event_json.h"
#include "message/wire.h"
#include "platform/fs.h"

namespace vesk::listener {

namespace {

// A stop gives a record it began writing this long to be taken whole.
constexpr std::chrono::milliseconds kStopOutputWait{2000};
// A new message is written at once, without going through the spool, only
// when its lines fit this many bytes: a pipe that polls writable takes as
// many (PIPE_BUF on Linux) without blocking.
constexpr size_t kDirectWriteMax = 4096;

}  // namespace

HostOutput::HostOutput(fs::path idle_marker, std::string id, OutputFormat format, bool psyche, KeptSpool spool,
                       std::chrono::seconds patience)
    : idle_marker_(std::move(idle_marker)),
      id_(std::move(id)),
      format_(format),
      psyche_(psyche),
      spool_(std::move(spool)),
      patience_length_(patience) {}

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

bool HostOutput::spool_changed() { return !unmarked_.empty() || spool_.changed(); }

// Every deliverable row is about to be queued: nothing waits for the host
// any more.
std::optional<SpoolDrain> HostOutput::begin_drain() {
  auto drain = spool_.begin_drain();
  if (!drain) return std::nullopt;
  patience_.reset();
  return std::move(*drain);
}

HostOutput::Drained HostOutput::drain_spool() {
  auto drain = begin_drain();
  if (!drain) return Drained::unreadable;
  if (pending(*drain) == 0) {
    mark_unmarked(*drain);
    return Drained::nothing;
  }
  return queue_rows(std::move(*drain)) ? Drained::queued : Drained::nothing;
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

WriteResult HostOutput::pump(Clock::time_point until) { return write_queue(until, false); }

// `wait`: each write waits for the host until `until`; otherwise it takes
// only what the host has room for now, and the queue is left at `until`.
WriteResult HostOutput::write_queue(Clock::time_point until, bool wait) {
  while (!queue_.empty()) {
    PendingRecord& r = queue_.front();
    auto n = write_stdout_within(std::string_view(r.bytes).substr(r.written), wait ? until : Clock::now());
    if (!n) return WriteResult::host_gone;
    r.written += *n;
    if (r.written < r.bytes.size()) return WriteResult::not_now;  // the host is slow: later
    if (r.row) mark_row(*drain_, *r.row);
    queue_.pop_front();
    if (!queue_.empty() && Clock::now() >= until) return WriteResult::not_now;
  }
  drain_.reset();
  return WriteResult::written;
}

// Each row as the loop's deliveries render it (stored_delivery).
WriteResult HostOutput::write_all(SpoolDrain& drain) {
  for (const SpoolRow& row : drain.rows()) {
    if (unmarked_.count(row.row_id)) continue;
    auto bytes = render(stored_delivery(id_, row.message));
    if (bytes && !write_stdout(*bytes)) return WriteResult::host_gone;
    mark_row(drain, row.row_id);
  }
  return WriteResult::written;
}

void HostOutput::settle() {
  bool delivering = std::exchange(delivering_, false);
  if (!queue_.empty() && queue_.front().written > 0) {
    while (queue_.size() > 1) queue_.pop_back();
    (void)write_queue(Clock::now() + kStopOutputWait, true);  // whatever it comes to, the stop goes on
  }
  queue_.clear();
  drain_.reset();
  if (delivering) create_idle_marker();
}

// Said once per cause: while spool.db cannot be opened, new messages go
// straight to an idle host, as that is the only road left to them.
void HostOutput::warn_spool_unusable(const std::string& error) {
  warn<Warning::spool_unusable>(spool_warning_, id_, error);
}

// Whether a message with this id was written or stored before: in this
// batch of direct writes or in the spool (or the spool cannot tell). A spool
// that cannot be opened holds nothing this listener can deliver, so only
// the batch counts then.
bool HostOutput::written_before(const std::string& id, std::optional<bool> spool_holds) {
  for (const WrittenMessage& w : unrecorded_)
    if (w.message.id == id) return true;
  if (spool_holds) return *spool_holds;
  auto seen = spool_.holds(id);
  if (seen) return *seen;
  if (const auto& error = spool_.open_error()) {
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
bool HostOutput::may_write_directly() {
  if (!host_idle() || !queue_.empty() || !unmarked_.empty()) return false;
  return !spool_.changed() || spool_.open_error();
}

// The message, whose id the spool does not know, is then kept as delivered
// history under its id (record_direct_writes), so a copy its sender may
// store later is not written again. A message seen before (a second copy of
// one whose receipt went missing) goes to the store, which keeps one copy
// and writes it once.
WriteResult HostOutput::write_directly(const Message& m, const std::string& bytes, bool fired_alarm,
                                       std::optional<bool> spool_holds) {
  // Behind a record the host has not taken whole, it would be written into
  // the middle of that one.
  if (bytes.size() > kDirectWriteMax || !queue_.empty()) return WriteResult::not_now;
  if (written_before(m.id, spool_holds)) return WriteResult::not_now;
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
bool HostOutput::record_direct_writes() {
  if (unrecorded_.empty()) return true;
  if (!spool_.record_written(unrecorded_)) return false;
  unrecorded_.clear();
  return true;
}

// A message's id that already names another message (another sender or
// body, as the host sees them) would make it look like a repeat of that one
// and be dropped: it gets a fresh id. A true repeat (same id, sender and
// body) keeps its id, and the store and the direct write keep it to one
// copy. Asked right before the message is written or stored, so it sees the
// ones before it in its batch. Returns whether the spool holds the
// message's (final) id, none when the spool could not tell, so the direct
// write need not ask again.
std::optional<bool> HostOutput::renew_reused_id(Message& m) {
  std::optional<bool> held;
  bool other = id_names_other(m);
  if (!other) {
    // A sender's own store keeps the body as it was sent; a frame's is as
    // the listener read it. The copy of a sender of an earlier build was
    // read off a frame that did not mark a body beginning with the reply-to
    // prefix.
    if (auto stored = spool_.stored_under(m.id)) {
      held = stored->has_value();
      auto read = std::pair(m.sender, m.body);
      other = *stored && received_form((*stored)->sender, (*stored)->body) != read &&
              unmarked_frame_form((*stored)->sender, (*stored)->body) != read;
    }
  }
  if (!other) return held;
  std::string fresh = new_message_id();
  trace(fmt::format("[INTAKE] {}: id {} already names another message; this one is {}\n", id_, m.id, fresh));
  m.id = std::move(fresh);
  return false;
}

// Whether the message is in the spool now. A failure is said once per
// cause: for a message kept in memory (a one-way peer's) or for one refused.
bool HostOutput::store_one(Message& m, bool awaits_receipt) {
  renew_reused_id(m);
  if (spool_.enqueue(m.sender, m.body, m.id)) return true;
  if (awaits_receipt)
    warn<Warning::spool_refused>(refused_warning_, id_);
  else
    warn<Warning::spool_unstored>(unstored_warning_, id_);
  return false;
}

// What is kept in memory is stored first. Once a store failed (or the
// spool failed earlier in this hand-over: `stalled`), nothing more is tried
// now, so no sender waits on the spool twice: a message whose sender waits
// for its receipt is refused (no receipt, nothing kept; its sender stores
// it itself or reports it lost), a one-way peer's is kept in memory behind
// those already kept, in order, and tried again.
std::vector<bool> HostOutput::store_all(std::vector<Handed>& messages, bool stalled, const Receipt& receipt) {
  std::vector<Message> retry = std::exchange(unstored_, {});
  for (auto& m : retry)
    if (stalled || !store_one(m, false)) {
      stalled = true;
      unstored_.push_back(std::move(m));
    }
  std::vector<bool> stored(messages.size(), false);
  for (size_t i = 0; i < messages.size(); ++i) {
    Handed& h = messages[i];
    if (!stalled && store_one(h.message, h.awaits_receipt)) {
      stored[i] = true;
      if (receipt) receipt(i);
      continue;
    }
    stalled = true;
    if (h.awaits_receipt)
      trace(fmt::format("[INTAKE] {}: message {} refused: it could not be stored\n", id_, h.message.id));
    else
      unstored_.push_back(std::move(h.message));
  }
  if (!stalled) {
    unstored_warning_.clear();
    refused_warning_.clear();
  }
  schedule_retries();
  return stored;
}

std::vector<bool> HostOutput::store(std::vector<Handed> messages) { return store_all(messages, false, {}); }

// While the host is idle, nothing waits before them and the host takes a
// message whole at once, it is written straight out; every other message is
// stored and then delivered from the spool as the host reads. Each written
// message is kept as delivered history and acknowledged before the next is
// written: a kill then repeats at most the one being written, whatever the
// spool does (a message whose history is owed has its receipt, so its
// sender stores no copy). Once the spool failed in this hand-over it is not
// asked again in it: later records are owed at once.
WriteResult HostOutput::take(std::vector<Handed> messages, const Receipt& receipt) {
  const size_t earlier = unstored_.size();
  std::vector<Handed> all;
  for (auto& m : std::exchange(unstored_, {})) all.push_back({std::move(m), false});
  std::move(messages.begin(), messages.end(), std::back_inserter(all));
  // The receipt of the i-th of `all`: those kept from earlier hand-overs
  // have nobody waiting.
  auto acknowledge = [&](size_t i) {
    if (i >= earlier && receipt) receipt(i - earlier);
  };
  WriteResult result = WriteResult::not_now;
  // A spool operation failed in this hand-over. Records owed from earlier
  // ones are tried first.
  bool stalled = !record_direct_writes();
  size_t next = 0;  // the first message not written straight out
  for (bool direct = may_write_directly(); direct && next < all.size(); ++next) {
    Message& m = all[next].message;
    std::optional<bool> held = renew_reused_id(m);
    auto bytes = render(m);
    if (!bytes) {  // suppressed: nothing to write
      acknowledge(next);
      continue;
    }
    WriteResult w = write_directly(m, *bytes, false, held);
    if (w == WriteResult::written) {
      result = WriteResult::written;
      if (!stalled && !record_direct_writes()) {
        stalled = true;
        schedule_retries();
      }
      acknowledge(next);
      continue;
    }
    if (w == WriteResult::host_gone) result = WriteResult::host_gone;
    break;  // this one and the rest are stored, in their order
  }
  std::vector<Handed> rest(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(next)),
                           std::make_move_iterator(all.end()));
  (void)store_all(rest, stalled, [&](size_t i) { acknowledge(next + i); });
  // The patience runs for them whether the host is busy or a delivery of
  // ours waits for it to read.
  if (result != WriteResult::host_gone && !rest.empty() && !host_idle() && !patience_)
    patience_ = Clock::now() + patience_length_;
  return result;
}

void HostOutput::schedule_retries() {
  if (unstored_.empty() && unrecorded_.empty()) {
    store_retry_.reset();
    store_retry_at_.reset();
  } else {
    store_retry_at_ = Clock::now() + store_retry_.next();
  }
}

bool HostOutput::retry_due(Clock::time_point now) const {
  if (unstored_.empty() && unrecorded_.empty()) return false;
  return !store_retry_at_ || now >= *store_retry_at_;
}

std::optional<HostOutput::Clock::time_point> HostOutput::retry_at() const {
  std::optional<Clock::time_point> at = spool_.retry_at();
  if ((!unstored_.empty() || !unrecorded_.empty()) && store_retry_at_)
    at = std::min(at.value_or(*store_retry_at_), *store_retry_at_);
  return at;
}

// Alarms that fire while the host is idle and nothing waits before them go
// out as new messages do: written at once, then kept as delivered under their
// keys, all before the pulse file is rewritten, so the host sees an alarm
// without waiting for two flushes. Each is kept before the next is written:
// until then only the pulse file holds it, and a kill would fire it again,
// so a kill repeats at most the one alarm being written.
HostOutput::Fired HostOutput::write_fired(const std::vector<Message>& alarms) {
  Fired fired;
  if (!may_write_directly()) return {0, WriteResult::not_now};
  for (const Message& m : alarms) {
    auto bytes = render(m);
    if (!bytes) return {fired.written, WriteResult::not_now};
    switch (write_directly(m, *bytes, true, std::nullopt)) {
      case WriteResult::written: break;
      case WriteResult::not_now: return {fired.written, WriteResult::not_now};
      case WriteResult::host_gone: return {fired.written, WriteResult::host_gone};
    }
    if (!record_direct_writes()) schedule_retries();
    ++fired.written;
  }
  return fired;
}

bool HostOutput::patience_ran_out() {
  if (!patience_ || writing()) return false;
  if (host_idle()) {
    patience_.reset();
    return false;
  }
  auto count = spool_.count_pending();
  if (count && *count == 0) {
    patience_.reset();
    return false;
  }
  if (Clock::now() < *patience_) return false;
  patience_.reset();
  return true;
}

}  // namespace vesk::listener

// The listener's output to the host, in one owner: the idle marker, the
// spool and the patience of what it holds, the records on their way, the
// rows written but not yet marked, the messages written straight out but
// not yet recorded, the messages that could not be stored yet, and the rule
// for when a new message may skip the spool. Everything the listener writes
// to standard output for a message or an alarm goes through it, and every
// message the endpoint takes is handed to it.
//
// A delivery takes the idle marker away while it writes and puts it back
// once the host took every record whole. Records come from the spool
// (marked delivered right after their last byte, so a kill repeats at most
// the record being written) or, for a new message while the host is idle,
// straight from the endpoint (recorded right after it is written, for the
// same reason). A delivery the host does not take at once goes on from the
// spool as soon as standard output can take more (the loop waits for it):
// while the marker is away for a delivery, something is always queued or
// about to be.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/backoff.h"
#include "console/warnings.h"
#include "listener/listener.h"
#include "message/delivery.h"
#include "storage/spool/spool.h"

namespace vesk::listener {

namespace fs = std::filesystem;

// What one write to the host came to.
enum class WriteResult {
  written,    // taken (a direct write: at least begun, the rest queued)
  not_now,    // the host does not take it now, or it must go through the spool
  host_gone,  // standard output is closed: nobody takes output any more
};

// The retries of messages that could not be stored, and of records owed for
// messages written straight out: 50 ms, then 100 ms doubling to 2 s, spread
// over their upper quarter.
inline constexpr BackoffPolicy kStoreRetry{std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                           std::chrono::milliseconds(2000), 0.25};

class HostOutput {
 public:
  using Clock = std::chrono::steady_clock;

  // A message handed over, and whether its sender waits for the receipt
  // (its frame named the message's id). Such a message is written or stored
  // and then acknowledged, or refused and not kept at all, so that what its
  // sender reports (`delivered`, `spooled` or a failure of its own store)
  // is what the host gets. A one-way peer learns nothing either way: its
  // message is kept in memory while it cannot be stored, and tried again.
  struct Handed {
    Message message;
    bool awaits_receipt = false;
  };
  // Called with the index of a message handed over as soon as it is written
  // or stored: its sender may have its receipt now.
  using Receipt = std::function<void(size_t)>;
  // What reading the spool into the queue came to.
  enum class Drained {
    unreadable,  // the spool could not be read
    nothing,     // nothing new to write
    queued,      // a delivery began
  };

  // `psyche` and `format` choose how a message is rendered for the host;
  // stored messages wait for an idle host no longer than `patience`.
  HostOutput(fs::path idle_marker, std::string id, OutputFormat format, bool psyche, KeptSpool spool,
             std::chrono::seconds patience);
  // Moved only while nothing is queued: queued rows are marked through the
  // spool they came from.
  HostOutput(HostOutput&&) noexcept = default;
  HostOutput& operator=(HostOutput&&) noexcept = default;
  HostOutput(const HostOutput&) = delete;
  HostOutput& operator=(const HostOutput&) = delete;

  // The spool, for the alarms' firing and the start-up scan, which store
  // into it themselves.
  KeptSpool& spool() { return spool_; }

  // The host's idle marker: a wake checks it with one stat, each delivery
  // removes and restores it.
  bool host_idle() const;
  void remove_idle_marker() const;
  void create_idle_marker() const;

  // One message in the output format the host chose, as written (each line
  // with its line feed); none when the message is suppressed. A Message is
  // classified with its fields as they are; a stored one is classified by
  // stored_delivery (message/delivery.h) first.
  std::optional<std::string> render(const Message& m) const;
  std::optional<std::string> render(const std::optional<Delivery>& delivery) const;

  // A record is on its way: the host has not taken all of it yet.
  bool writing() const { return !queue_.empty(); }
  // The idle marker is away for a delivery.
  bool delivering() const { return delivering_; }
  // Spool rows written out whose mark failed, to be marked later.
  bool has_unmarked() const { return !unmarked_.empty(); }
  // This listener stored since its last full drain, or the spool is not open.
  bool stored_undrained() const { return spool_.stored_undrained(); }
  // The spool may hold something to write: rows left unmarked, or a
  // change since the last full drain.
  bool spool_changed();

  // New messages, in arrival order, behind those kept in memory: while
  // nothing may wait before them (may_write_directly) each is written
  // straight out, kept as delivered history and acknowledged before the
  // next, until the host does not take one at once; that one and the rest
  // are stored, each acknowledged once stored. One the spool cannot take is
  // refused or kept in memory (Handed); once the spool failed, the rest of
  // the hand-over is not tried on it. Stored messages waiting for the host
  // start the patience. Returns written when at least one was written
  // straight out, not_now when none was, host_gone when standard output
  // turned out closed (the rest were stored then).
  WriteResult take(std::vector<Handed> messages, const Receipt& receipt);
  // The same with every message stored, none written (before a stop): true
  // for each one stored.
  std::vector<bool> store(std::vector<Handed> messages);
  // Messages kept in memory because they could not be stored.
  size_t kept() const { return unstored_.size(); }
  // Something is kept or owed and its next try is due.
  bool retry_due(Clock::time_point now) const;
  // When the spool is next opened again, or what is kept or owed is next
  // tried; none when neither waits.
  std::optional<Clock::time_point> retry_at() const;

  // Writes fired alarms straight to an idle host, each recorded before the
  // next is written; stops at the first one the host does not take.
  struct Fired {
    size_t written = 0;
    // written: every alarm was; otherwise why the rest were not (not_now:
    // they go to the spool).
    WriteResult result = WriteResult::written;
  };
  Fired write_fired(const std::vector<Message>& alarms);

  // When stored messages stop waiting for the host to become idle.
  std::optional<Clock::time_point> patience_deadline() const { return patience_; }
  // True once stored messages waited the whole patience for a host that
  // stays busy; the wait is over then. A host that became idle, or a spool
  // with nothing left, ends the wait too.
  bool patience_ran_out();

  // Reads the spool: the start-up delivery's rows, none when it cannot be
  // read. Ends the patience.
  std::optional<SpoolDrain> begin_drain();
  // The drain's rows not already written (those whose mark failed).
  size_t pending(const SpoolDrain& drain) const;
  // Reads the spool and queues what it holds to be written; rows written
  // before whose mark failed are marked now and not written again.
  Drained drain_spool();
  // Writes queued records as far as the host takes them without waiting,
  // until `until`: written once the queue is empty (the delivery may then
  // end), not_now while records wait for the host (the loop's wait covers
  // standard output then: stdout_wait_item, console.h).
  WriteResult pump(Clock::time_point until);
  // The start-up delivery, before anyone waits for a receipt: every row in
  // one go, each marked right after its record.
  WriteResult write_all(SpoolDrain& drain);
  // The delivery is written whole: the marker comes back when `restore`.
  void end_delivery(bool restore);
  // Before a stop: a record already begun gets a moment to be taken whole;
  // records not begun stay in the spool. A delivery cut short ends with the
  // idle marker back.
  void settle();
  // Standard output is gone: whatever was queued is dropped (spool rows
  // simply stay unmarked).
  void discard() { queue_.clear(); }

 private:
  struct PendingRecord {
    std::optional<int64_t> row;  // none: nothing to mark
    std::string bytes;
    size_t written = 0;
  };

  WriteResult write_queue(Clock::time_point until, bool wait);
  bool may_write_directly();
  WriteResult write_directly(const Message& m, const std::string& bytes, bool fired_alarm,
                             std::optional<bool> spool_holds);
  bool record_direct_writes();
  bool id_names_other(const Message& m) const;
  std::optional<bool> renew_reused_id(Message& m);
  bool store_one(Message& m, bool awaits_receipt);
  std::vector<bool> store_all(std::vector<Handed>& messages, bool stalled, const Receipt& receipt);
  void schedule_retries();
  void mark_unmarked(SpoolDrain& drain);
  bool queue_rows(SpoolDrain drain);
  void begin_delivery();
  void mark_row(SpoolDrain& drain, int64_t row);
  bool written_before(const std::string& id, std::optional<bool> spool_holds);
  void warn_spool_unusable(const std::string& error);

  fs::path idle_marker_;
  std::string id_;
  OutputFormat format_ = OutputFormat::event;
  bool psyche_ = false;
  KeptSpool spool_;
  std::chrono::seconds patience_length_;
  std::optional<Clock::time_point> patience_;  // set while stored messages wait for a busy host
  std::deque<PendingRecord> queue_;
  std::optional<SpoolDrain> drain_;  // the drain the queued rows came from
  bool delivering_ = false;
  std::set<int64_t> unmarked_;
  // Written straight out and not yet kept as delivered history: each is
  // kept right after its write (record_direct_writes), before the next is
  // written; owed while the spool cannot take them.
  std::vector<WrittenMessage> unrecorded_;
  // Messages that could not be stored: retried with the next hand-over, at
  // the latest when the back-off's pause is over (as are owed records).
  std::vector<Message> unstored_;
  WarningGate unstored_warning_;  // messages could not be stored and are kept
  WarningGate refused_warning_;   // messages could not be stored and were refused
  Backoff store_retry_{kStoreRetry};
  std::optional<Clock::time_point> store_retry_at_;
  // The spool error last reported for a direct write, so each is said once.
  WarningGate spool_warning_;
};

}  // namespace vesk::listener

// The listener's output to the host, in one owner: the idle marker, the
// records on their way, the rows written but not yet marked, the messages
// written straight out but not yet recorded, and the rule for when a new
// message may skip the spool. Everything the listener writes to standard
// output for a message or an alarm goes through it.
//
// A delivery takes the idle marker away while it writes and puts it back
// once the host took every record whole. Records come from the spool
// (marked delivered right after their last byte, so a kill repeats at most
// the record being written) or, for a new message while the host is idle,
// straight from the endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/spool/spool.h"
#include "message/delivery.h"
#include "listener/listener.h"

namespace vesk::listener {

namespace fs = std::filesystem;

// What one write to the host came to.
enum class WriteResult {
  written,    // taken (a direct write: at least begun, the rest queued)
  not_now,    // the host does not take it now, or it must go through the spool
  host_gone,  // standard output is closed: nobody takes output any more
};

class HostOutput {
 public:
  using Clock = std::chrono::steady_clock;

  HostOutput() = default;
  // `psyche` and `format` choose how a message is rendered for the host.
  HostOutput(fs::path idle_marker, std::string id, OutputFormat format, bool psyche);
  HostOutput(HostOutput&&) noexcept = default;
  HostOutput& operator=(HostOutput&&) noexcept = default;
  HostOutput(const HostOutput&) = delete;
  HostOutput& operator=(const HostOutput&) = delete;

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

  // Nothing may wait before a new message: the host idle, no record on its
  // way, no row left unmarked, nothing deliverable in the spool.
  bool may_write_directly(ListenerSpool& spool) const;
  // Writes one new message straight out when the host takes it whole at
  // once; not_now sends it to the spool instead. `spool_holds`: whether the
  // spool holds the message's id, when the caller has just asked it (the
  // spool is asked otherwise).
  WriteResult write_directly(ListenerSpool& spool, const Message& m, const std::string& bytes,
                             bool fired_alarm = false, std::optional<bool> spool_holds = std::nullopt);
  // Keeps every message written straight out and not yet recorded as
  // delivered history, in one commit. False when the spool cannot take them
  // now (a full disk): they stay owed, still known here as written, and go
  // with the next call.
  bool record_direct_writes(ListenerSpool& spool);
  bool owes_records() const { return !unrecorded_.empty(); }
  // True when a message written straight out and not yet recorded carries
  // this id for another sender or body.
  bool id_names_other(const Message& m) const;

  // The drain's rows not already written (those whose mark failed).
  size_t pending(const SpoolDrain& drain) const;
  // Marks the rows written before whose mark failed.
  void mark_unmarked(SpoolDrain& drain);
  // Renders the drain's rows into the queue and begins a delivery; false
  // (and no delivery) when nothing was queued.
  bool queue_rows(SpoolDrain drain);
  // Writes queued records until the deadline or until the host stops taking
  // them: written once the queue is empty (the delivery may then end).
  WriteResult pump(Clock::time_point deadline);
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

  void begin_delivery();
  void mark_row(SpoolDrain& drain, int64_t row);
  bool written_before(ListenerSpool& spool, const std::string& id, std::optional<bool> spool_holds);
  void warn_spool_unusable(const std::string& error);

  fs::path idle_marker_;
  std::string id_;
  OutputFormat format_ = OutputFormat::event;
  bool psyche_ = false;
  std::deque<PendingRecord> queue_;
  std::optional<SpoolDrain> drain_;  // the drain the queued rows came from
  bool delivering_ = false;
  std::set<int64_t> unmarked_;
  // Written straight out in this intake or firing, kept as delivered
  // history in one commit at its end (record_direct_writes), or owed while
  // the spool cannot take them.
  std::vector<WrittenMessage> unrecorded_;
  // The spool error last reported for a direct write, so each is said once.
  std::string spool_warning_;
};

}  // namespace vesk::listener

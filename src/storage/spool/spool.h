// The message spool: <veskery>/<id>/spool.db, one SQLite database per
// listener. The free operations open their own connection and close it
// before returning; only the listener that owns a spool keeps one open
// (KeptSpool) for its whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/backoff.h"
#include "foundation/result.h"
#include "sqlite/sqlite.h"
#include "storage/spool/message.h"

namespace vesk {

namespace fs = std::filesystem;

// Creates the perch when missing, opens spool.db in WAL mode (waiting up to
// sqlite::kBusyWait per call for locks), creates the table and adds columns older writers lacked.
Result<sqlite::Database> open_spool(const fs::path& veskery, std::string_view id);
// Deletes rows whose lifetime (ttl_seconds > 0) ended before now.
Status purge_expired(sqlite::Database& db);
// Stores one message (ttl 0, not deferred) under its message id (a new one
// when empty) and touches .has-messages. A message id already stored is not
// stored again, and that counts as success.
Status enqueue_message(std::string_view target_id, std::string_view from_id, std::string_view body,
                       const fs::path& veskery, std::string_view message_id = {});

// A message the listener wrote to its host before it was stored. A fired
// alarm stays a kind of its own here: it is kept under its key as well.
struct WrittenMessage {
  Message message;
  bool fired_alarm = false;  // from this listener; message.id is the alarm's key
};
// Stores fired alarms of the listener (each from its sender, the listener's
// own id, under its message id, the alarm's key; ttl 0, not deferred) in one
// transaction, each unless the spool already holds a message with its key:
// all or none. For each, true when it was stored now.
Result<std::vector<bool>> enqueue_alarms(std::string_view id, const std::vector<Message>& alarms,
                                         const fs::path& veskery);

// A message as a spool row holds it: row ids name rows of one spool.db only;
// created_at is in seconds since the epoch. In drains, message.id is always
// set (see Message); peek_undelivered leaves it empty.
struct SpoolRow {
  int64_t row_id = 0;
  Message message;
  int64_t created_at = 0;
  // A reader wrote it out to its host before and it was not taken since
  // (drains only).
  bool handed = false;
  // Of a body too long for one answer of a reader: how many of its bytes
  // the host has taken, in parts (drains only).
  int64_t taken_bytes = 0;
};

class KeptSpool;

// The retries of a spool that cannot be opened: 50 ms, then 100 ms doubling
// to 2 s, spread over their upper quarter.
inline constexpr BackoffPolicy kSpoolOpenRetry{std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                               std::chrono::milliseconds(2000), 0.25};

// A drain that marks as the caller writes: rows() are the deliverable rows in
// id order, none marked yet; the caller writes each out and then marks it, so
// a crash between the two repeats that one message and loses none. Marks go
// through the spool it came from, which must outlive it.
class SpoolDrain {
 public:
  const std::vector<SpoolRow>& rows() const { return rows_; }
  Status mark_delivered(int64_t row_id);

 private:
  friend class KeptSpool;
  SpoolDrain(KeptSpool& spool, std::vector<SpoolRow> rows) : spool_(&spool), rows_(std::move(rows)) {}
  KeptSpool* spool_;
  std::vector<SpoolRow> rows_;
};

// One id's spool through one kept connection, for a process that works on
// it for long (the listener that owns it, a `vesk mcp` session): the
// connection lives as long as this object, with its statements prepared
// once, so a store, a count or a drain costs its own statements only, and a
// wake that finds nothing new costs a stat and one read of the WAL index. The connection is
// made on first use and made again when spool.db is removed or replaced. A
// spool that cannot be opened is tried again after a back-off (`retry`,
// started over by an open that succeeds): until then every operation fails
// at once with the same error, so a broken spool.db costs no more than an
// idle wake (each open and close of the file is itself a change the
// listener is told of).
class KeptSpool {
 public:
  explicit KeptSpool(fs::path veskery, std::string id, BackoffPolicy retry = kSpoolOpenRetry);
  KeptSpool(KeptSpool&&) noexcept;
  KeptSpool& operator=(KeptSpool&&) noexcept;
  ~KeptSpool();

  // False only when nothing can have become deliverable since the last drain
  // that read the whole spool: no other connection committed (PRAGMA
  // data_version did not move) and this one stored nothing. True whenever it
  // cannot tell.
  bool changed();
  // What changed() knows without asking the database: true when this
  // connection stored since the last drain that read the whole spool, or
  // when it is not open. Another connection's commits are not seen here.
  bool stored_undrained() const;
  // As enqueue_message, with a full flush per commit: a stored message is
  // acknowledged to its sender.
  Status enqueue(std::string_view from_id, std::string_view body, std::string_view message_id = {});
  // Keeps messages the listener wrote out without storing them first as
  // delivered history under their ids, all in one commit (flushed like a
  // mark): a copy stored later, by a sender whose receipt was lost, is not
  // written again (a stored copy is marked delivered), and a fired alarm
  // fired again after a kill finds its key.
  Status record_written(const std::vector<WrittenMessage>& written);
  // As enqueue_alarms.
  Result<std::vector<bool>> enqueue_alarms(const std::vector<Message>& alarms);
  // Whether a message with this id was stored or written before.
  Result<bool> holds(std::string_view message_id);
  // The sender and body this id was stored or written under before, as
  // stored; none when it was not used.
  Result<std::optional<Message>> stored_under(std::string_view message_id);
  // As count_pending.
  Result<int64_t> count_pending();
  // Purges expired rows and reads the deliverable ones.
  Result<SpoolDrain> begin_drain();
  // Which connection is current: a count of the connections made. Row ids
  // name rows of one file only, so a drain's rows belong to the connection
  // that read them.
  uint64_t connection() const;
  // Marks rows that a drain of connection `made` returned as delivered, all
  // in one commit. Refused, marking none, when the spool was opened afresh
  // since (spool.db removed or replaced).
  Status mark_rows(uint64_t made, const std::vector<int64_t>& row_ids);
  // Records that the rows still waiting among these were written out to the
  // host by a reader (`vesk mcp`) and not taken: a later drain reads them
  // as handed (with `handed` false: takes that record back). One commit.
  Status mark_handed(const std::vector<int64_t>& row_ids, bool handed = true);
  // A take by name, from any process: reads the message id of each row
  // (none for a row this spool.db does not hold) and, when `check` accepts
  // them, marks the rows still waiting as delivered, all in one commit.
  // How many it marked, which a row taken before never counts in; none
  // when `check` refused (nothing marked).
  using RowsCheck = std::function<bool(const std::vector<std::optional<std::string>>& message_ids)>;
  Result<std::optional<int64_t>> take_rows_if(const std::vector<int64_t>& row_ids, const RowsCheck& check);
  // The same for a part of one row's body: records that the host took its
  // bytes up to `end` (and that the next part is not handed out yet). True
  // when that moved the row on, false when it was taken that far (or whole)
  // before; none when `check` refused.
  Result<std::optional<bool>> take_part_if(int64_t row_id, int64_t end, const RowsCheck& check);
  // Why the spool cannot be opened, while its last open failed; none once a
  // connection is made.
  const std::optional<std::string>& open_error() const;
  // While the last open failed: when the next one is tried.
  std::optional<std::chrono::steady_clock::time_point> retry_at() const;

  struct State;  // the connection, its statements and what was last seen

 private:
  friend class SpoolDrain;
  Status connect_if_needed();
  Status mark_delivered(int64_t row_id);
  std::unique_ptr<State> s_;
};

// count_pending and peek_undelivered create nothing: a missing spool is empty.
Result<int64_t> count_pending(std::string_view id, const fs::path& veskery);
// Undelivered rows (deferred included), unmarked.
Result<std::vector<SpoolRow>> peek_undelivered(std::string_view id, const fs::path& veskery);

}  // namespace vesk

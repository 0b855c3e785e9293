// The message spool: <veskery>/<id>/spool.db, one SQLite database per
// listener. Every operation opens its own connection and closes it before
// returning; nothing is cached between operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/result.h"
#include "common/sqlite/sqlite.h"

namespace vesk {

namespace fs = std::filesystem;

// Creates the perch when missing, opens spool.db in WAL mode (waiting up to
// sqlite::kBusyWait per call for locks), creates the table and adds columns older writers lacked.
Result<sqlite::Database> open_spool(const fs::path& veskery, std::string_view id);
// Deletes rows whose lifetime (ttl_seconds > 0) ended before now.
Status purge_expired(sqlite::Database& db);
// Stores one message (ttl 0, not deferred) and touches .has-messages.
Status enqueue_message(std::string_view target_id, std::string_view from_id, std::string_view body,
                       const fs::path& veskery);

struct KeyedMessage {
  std::string key;
  std::string body;
};
// Stores fired alarms of the listener (from and to the id, ttl 0, not
// deferred) in one transaction, each unless the spool already holds a
// message with its key: all or none. For each, true when it was stored now.
Result<std::vector<bool>> enqueue_alarms(std::string_view id, const std::vector<KeyedMessage>& alarms,
                                         const fs::path& veskery);

struct DrainedMessage {
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
};

struct SpoolRow {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
};

// A drain that marks as the caller writes: rows() are the deliverable rows in
// id order, none marked yet; the caller writes each out and then marks it, so
// a crash between the two repeats that one message and loses none. Holds its
// connection until destroyed.
class SpoolDrain {
 public:
  const std::vector<SpoolRow>& rows() const { return rows_; }
  Status mark_delivered(int64_t row_id);

 private:
  friend Result<SpoolDrain> begin_drain(std::string_view id, const fs::path& veskery);
  SpoolDrain(sqlite::Database db, std::vector<SpoolRow> rows) : db_(std::move(db)), rows_(std::move(rows)) {}
  sqlite::Database db_;
  std::vector<SpoolRow> rows_;
};
// Purges expired rows and reads the deliverable ones.
Result<SpoolDrain> begin_drain(std::string_view id, const fs::path& veskery);

// Each take selects and marks its rows in one immediate transaction: either
// every returned row is marked delivered, or none is.
// Texts are reply-to framed where the sender is known.
Result<std::vector<std::string>> take_undelivered(std::string_view id, const fs::path& veskery);
Result<std::vector<DrainedMessage>> take_undelivered_with_times(std::string_view id, const fs::path& veskery);
// count_pending and peek_undelivered create nothing: a missing spool is empty.
Result<int64_t> count_pending(std::string_view id, const fs::path& veskery);
// Undelivered rows (deferred included), unmarked.
Result<std::vector<SpoolRow>> peek_undelivered(std::string_view id, const fs::path& veskery);

// "__REPLY_TO__:" + sender + "\n" + body.
std::string compose_reply_to(std::string_view sender, std::string_view body);
// (sender, body): the inverse; trailing line feeds of the body are dropped.
std::pair<std::string, std::string> split_reply_to(std::string_view text);

}  // namespace vesk

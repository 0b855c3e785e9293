// A thin RAII layer over the SQLite C API: a database handle, a prepared
// statement with positional binding, and typed column reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::sqlite {

class Statement;

// How long one call may wait, in all, for a lock another connection holds,
// whichever way SQLite reports the conflict.
inline constexpr std::chrono::milliseconds kBusyWait{5000};

// Whether a failed call's error is SQLite's answer to a lock another
// connection held past kBusyWait ("database is locked").
bool is_busy(const Error& e);

class Database {
 public:
  // Read-write, create, URI names, no connection mutex: a connection belongs
  // to one operation on one thread. The connection waits up to kBusyWait per
  // call for locks (its own busy handler; a busy_timeout pragma would
  // replace it).
  static Result<Database> open(const std::filesystem::path& file);
  // For reads of a database another connection made: the file must exist,
  // and no file's mode is checked or changed (SQLite gives the -wal and -shm
  // files it adds the database's own mode). Read-write all the same: the last
  // connection to close a WAL database checkpoints it and removes its -wal
  // and -shm files, which a read-only one cannot, and would leave behind.
  static Result<Database> open_existing(const std::filesystem::path& file);

  Database(Database&& o) noexcept : db_(o.release()), busy_deadline_(std::move(o.busy_deadline_)) {}
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Status exec(const char* sql);
  Result<Statement> prepare(const char* sql);
  std::string last_error() const;
  sqlite3* get() const { return db_; }
  sqlite3* release() {
    sqlite3* d = db_;
    db_ = nullptr;
    return d;
  }

 private:
  friend class Statement;
  using Deadline = std::chrono::steady_clock::time_point;
  Database(sqlite3* db, std::shared_ptr<Deadline> deadline) : db_(db), busy_deadline_(std::move(deadline)) {}
  // sqlite3_open_v2 with these flags (SQLITE_OPEN_*) and the busy handler.
  static Result<Database> open_with(const std::filesystem::path& file, int flags);
  // Starts the busy budget of one call.
  Deadline arm_busy_deadline();
  sqlite3* db_ = nullptr;
  // Shared with the busy handler and the statements, which may outlive this
  // object (SQLite keeps a closed connection until its last statement ends).
  std::shared_ptr<Deadline> busy_deadline_;
};

enum class Step { Row, Done, Error };

class Statement {
 public:
  Statement(Statement&& o) noexcept
      : st_(o.st_), db_(o.db_), deadline_(std::move(o.deadline_)), stepped_(o.stepped_) {
    o.st_ = nullptr;
  }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positions are 1-based, as in "?1".
  Status bind(int pos, int64_t value);
  Status bind(int pos, std::string_view text);
  // A busy answer before the first row is retried within the call's kBusyWait.
  Step step();
  // Runs a statement that yields no rows to completion.
  Status run();
  Status reset();
  // None when the column is not stored as that type (or is invalid UTF-8 text).
  std::optional<int64_t> column_int(int col) const;
  std::optional<std::string> column_text(int col) const;
  std::string error() const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* st, sqlite3* db, std::shared_ptr<std::chrono::steady_clock::time_point> deadline)
      : st_(st), db_(db), deadline_(std::move(deadline)) {}
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<std::chrono::steady_clock::time_point> deadline_;  // the connection's busy budget
  bool stepped_ = false;  // a row was returned since the last reset
};

// BEGIN IMMEDIATE on construction; rolls back unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin_immediate(Database& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace vesk::sqlite

#include "sqlite/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "foundation/text.h"
#include "platform/fs.h"

namespace vesk::sqlite {

namespace {

using SteadyClock = std::chrono::steady_clock;

// SQLite answers some lock conflicts with SQLITE_BUSY without calling the
// busy handler: a new file switching to WAL, a statement whose read snapshot
// went stale before it could write (SQLITE_BUSY_SNAPSHOT), WAL recovery. Such
// a call is retried from the start, within the same budget as the handler's
// waits, so one call never waits longer than kBusyWait in all.
bool is_busy(int rc) { return (rc & 0xFF) == SQLITE_BUSY; }

void pause_until(SteadyClock::time_point deadline, int attempt) {
  auto step = std::chrono::milliseconds(attempt < 10 ? 1 : 5);
  auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return;
  std::this_thread::sleep_for(std::min<SteadyClock::duration>(step, left));
}

// The connection's busy handler: waits while the current call's budget lasts.
int on_busy(void* deadline, int attempt) {
  auto until = *static_cast<SteadyClock::time_point*>(deadline);
  if (SteadyClock::now() >= until) return 0;
  pause_until(until, attempt);
  return 1;
}

template <typename Call>
int retry_busy(SteadyClock::time_point deadline, Call call) {
  int rc;
  for (int attempt = 0; is_busy(rc = call()) && SteadyClock::now() < deadline; ++attempt) pause_until(deadline, attempt);
  return rc;
}

}  // namespace

Result<Database> Database::open_with(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(platform::path_to_utf8(file).c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error{text};
  }
  auto deadline = std::make_shared<SteadyClock::time_point>(SteadyClock::now() + kBusyWait);
  sqlite3_busy_handler(db, on_busy, deadline.get());
  return Database(db, std::move(deadline));
}

Result<Database> Database::open(const std::filesystem::path& file) {
  // SQLite creates a database with mode 0644 (less the umask) and gives its
  // -wal and -shm files the database's mode, so an owner-only database keeps
  // its siblings owner-only too. Errors are left for the open to report.
  (void)platform::make_private_file(file, true);
  for (const char* suffix : {"-wal", "-shm"})
    (void)platform::make_private_file(platform::path_from_utf8(platform::path_to_utf8(file) + suffix), false);
  return open_with(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Database> Database::open_existing(const std::filesystem::path& file) {
  return open_with(file, SQLITE_OPEN_READWRITE);
}

Database::Deadline Database::arm_busy_deadline() {
  *busy_deadline_ = SteadyClock::now() + kBusyWait;
  return *busy_deadline_;
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = o.release();
    busy_deadline_ = std::move(o.busy_deadline_);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

Status Database::exec(const char* sql) {
  auto deadline = arm_busy_deadline();
  if (retry_busy(deadline, [&] { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }) != SQLITE_OK)
    return Error{last_error()};
  return {};
}

Result<Statement> Database::prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  arm_busy_deadline();
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return Error{last_error()};
  }
  return Statement(st, db_, busy_deadline_);
}

std::string Database::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(st_);
    st_ = o.st_;
    db_ = o.db_;
    deadline_ = std::move(o.deadline_);
    stepped_ = o.stepped_;
    o.st_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(st_); }

Status Statement::bind(int pos, int64_t value) {
  if (sqlite3_bind_int64(st_, pos, value) != SQLITE_OK) return Error{error()};
  return {};
}

Status Statement::bind(int pos, std::string_view text) {
  if (sqlite3_bind_text(st_, pos, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return Error{error()};
  return {};
}

Step Statement::step() {
  if (!stepped_) *deadline_ = SteadyClock::now() + kBusyWait;
  int rc = sqlite3_step(st_);
  // Only a statement that has produced no row yet can start over unseen.
  if (is_busy(rc) && !stepped_) {
    rc = retry_busy(*deadline_, [&] {
      sqlite3_reset(st_);
      return sqlite3_step(st_);
    });
  }
  if (rc == SQLITE_ROW) {
    stepped_ = true;
    return Step::Row;
  }
  if (rc == SQLITE_DONE) return Step::Done;
  return Step::Error;
}

Status Statement::run() {
  Step s;
  while ((s = step()) == Step::Row) {
  }
  if (s == Step::Error) return Error{error()};
  return {};
}

Status Statement::reset() {
  sqlite3_reset(st_);
  stepped_ = false;
  sqlite3_clear_bindings(st_);
  return {};
}

std::optional<int64_t> Statement::column_int(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st_, col);
}

std::optional<std::string> Statement::column_text(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

std::string Statement::error() const { return sqlite3_errmsg(db_); }

Result<Transaction> Transaction::begin_immediate(Database& db) {
  if (auto s = db.exec("BEGIN IMMEDIATE"); !s) return s.error();
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Status s = db_->exec("COMMIT");
  if (s) db_ = nullptr;
  return s;
}

bool is_busy(const Error& e) {
  return e.text == sqlite3_errstr(SQLITE_BUSY) || e.text == sqlite3_errstr(SQLITE_LOCKED);
}

}  // namespace vesk::sqlite

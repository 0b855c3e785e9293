#include "storage/spool/spool.h"

#include <algorithm>

#include "base/clock.h"
#include "base/ids.h"
#include "platform/fs.h"
#include "storage/veskery/layout.h"
#include "storage/veskery/perch.h"

namespace vesk {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "from_id TEXT NOT NULL,\n"
    "body TEXT NOT NULL,\n"
    "created_at INTEGER NOT NULL,\n"
    "ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "delivered INTEGER NOT NULL DEFAULT 0,\n"
    "deferred INTEGER NOT NULL DEFAULT 0,\n"
    "alarm_key TEXT,\n"
    "message_id TEXT,\n"
    "handed INTEGER NOT NULL DEFAULT 0,\n"
    "taken_bytes INTEGER NOT NULL DEFAULT 0\n"
    ")";

constexpr const char* kUndeliveredIndex =
    "CREATE INDEX IF NOT EXISTS messages_undelivered ON messages(id) WHERE delivered = 0";
constexpr const char* kExpiringIndex =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(created_at + ttl_seconds) WHERE ttl_seconds > 0";

// A message id is stored once: storing it again (a sender's fallback copy of
// a message the listener already took, say) changes nothing.
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, message_id) VALUES (?1, ?2, ?3, 0, 0, ?4) "
    "ON CONFLICT DO NOTHING";
// A message the listener wrote out without storing it first: kept as
// delivered history under its id, so a later copy of it is not written again.
constexpr const char* kRecordWritten =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, message_id, delivered) "
    "VALUES (?1, ?2, ?3, 0, 0, ?4, 1) "
    "ON CONFLICT (message_id) WHERE message_id IS NOT NULL DO UPDATE SET delivered = 1";
// A fired alarm the listener wrote out without storing it first: kept as
// delivered history under its key (which is its message id too), so firing
// it again finds it.
constexpr const char* kRecordFired =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, alarm_key, message_id, delivered) "
    "VALUES (?1, ?2, ?3, 0, 0, ?4, ?4, 1) ON CONFLICT DO NOTHING";
constexpr const char* kPurge = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
// A row's message id: its own, a fired alarm's key, or for a row stored
// without either (by an older version) one made of its row id.
constexpr const char* kSelectDeliverable =
    "SELECT id, from_id, body, created_at, COALESCE(message_id, alarm_key, 'row-' || id), handed, taken_bytes "
    "FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
// A reader (`vesk mcp`) that wrote a row out to its host without it being
// taken yet: the next answer of any reader flags it as a repeat.
constexpr const char* kMarkHanded = "UPDATE messages SET handed = ?2 WHERE id = ?1 AND delivered = 0";
// A row's message id as the drains give it, for a take that names rows.
constexpr const char* kIdOfRow = "SELECT COALESCE(message_id, alarm_key, 'row-' || id) FROM messages WHERE id = ?1";
// Marks one row taken; a row is returned only when it was still waiting, so
// a take counts what it took itself.
constexpr const char* kTakeRow = "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0 RETURNING id";
// A reader hands a body too long for one answer out in parts: the bytes the
// host acknowledged so far, after which the next part starts (a new part is
// not yet handed out).
constexpr const char* kTakePart =
    "UPDATE messages SET taken_bytes = ?2, handed = 0 WHERE id = ?1 AND delivered = 0 AND taken_bytes < ?2 "
    "RETURNING id";
constexpr const char* kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// An alarm key counts as an id: rows of fired alarms stored by older versions
// carry the key without a message id.
constexpr const char* kHasId =
    "SELECT from_id, body FROM messages WHERE message_id = ?1 "
    "UNION ALL SELECT from_id, body FROM messages WHERE alarm_key = ?1 LIMIT 1";

// Runs a select of (id, from_id, body, created_at[, message id]) and keeps
// the rows whose values read as their types. A failed step ends the
// collection early; then `complete`, when given, is set to false.
std::vector<SpoolRow> collect(sqlite::Statement& st, bool* complete = nullptr, bool with_id = false) {
  std::vector<SpoolRow> rows;
  sqlite::Step step;
  while ((step = st.step()) == sqlite::Step::Row) {
    auto id = st.column_int(0);
    auto from = st.column_text(1);
    auto body = st.column_text(2);
    auto created = st.column_int(3);
    std::optional<std::string> message_id = with_id ? st.column_text(4) : std::optional<std::string>("");
    if (!id || !from || !body || !created || !message_id) continue;
    const bool handed = with_id && st.column_int(5).value_or(0) != 0;
    const int64_t taken_bytes = with_id ? st.column_int(6).value_or(0) : 0;
    rows.push_back(
        {*id, {std::move(*from), std::move(*body), std::move(*message_id)}, *created, handed, taken_bytes});
  }
  if (complete) *complete = step == sqlite::Step::Done;
  return rows;
}

}  // namespace

Result<sqlite::Database> open_spool(const fs::path& veskery, std::string_view id) {
  fs::path dir = perch_in(veskery, id);
  if (!platform::exists(dir)) {
    if (auto s = platform::create_dirs(dir); !s) return s.error();
  }
  auto db = sqlite::Database::open(dir / kSpoolFile);
  if (!db) return db.error();
  // The connection already waits for locks (sqlite::kBusyWait, its own busy
  // handler), which the switch to WAL needs too.
  for (const char* sql : {"PRAGMA journal_mode = WAL", kCreateTable}) {
    if (auto s = db->exec(sql); !s) return s.error();
  }
  // On every current database these fail with a duplicate-column error; they
  // only matter for a table written by an older version.
  (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  (void)db->exec("ALTER TABLE messages ADD COLUMN alarm_key TEXT");
  (void)db->exec("ALTER TABLE messages ADD COLUMN message_id TEXT");
  (void)db->exec("ALTER TABLE messages ADD COLUMN handed INTEGER NOT NULL DEFAULT 0");
  (void)db->exec("ALTER TABLE messages ADD COLUMN taken_bytes INTEGER NOT NULL DEFAULT 0");
  // Fired alarms carry their key; a key is stored at most once.
  if (auto s = db->exec("CREATE UNIQUE INDEX IF NOT EXISTS messages_alarm_key ON messages (alarm_key) WHERE alarm_key "
                        "IS NOT NULL");
      !s)
    return s.error();
  // A message id is stored at most once: stores are idempotent on it.
  if (auto s = db->exec("CREATE UNIQUE INDEX IF NOT EXISTS messages_message_id ON messages (message_id) WHERE "
                        "message_id IS NOT NULL");
      !s)
    return s.error();
  // Drains, counts and the listing read undelivered rows only, and expiry
  // rows with a lifetime only; delivered history (kept forever, written with
  // ttl_seconds 0) enters neither index, so their cost does not grow with it.
  // An older or read-only file without them still works, by scanning.
  (void)db->exec(kUndeliveredIndex);
  (void)db->exec(kExpiringIndex);
  return db;
}

Status purge_expired(sqlite::Database& db) {
  int64_t now = now_secs();
  auto st = db.prepare(kPurge);
  if (!st) return st.error();
  if (auto s = st->bind(1, now); !s) return s;
  return st->run();
}

namespace {

// Binds and runs a store of one message (kInsert, kRecordWritten or kRecordFired) and
// leaves the statement reset.
Status run_store(sqlite::Statement& st, std::string_view from_id, std::string_view body, std::string_view message_id) {
  std::string id = message_id.empty() ? new_message_id() : std::string(message_id);
  Status s = st.bind(1, from_id);
  if (s) s = st.bind(2, body);
  if (s) s = st.bind(3, now_secs());
  if (s) s = st.bind(4, id);
  if (s) s = st.run();
  (void)st.reset();  // no read snapshot is held between uses
  return s;
}

}  // namespace

Status enqueue_message(std::string_view target_id, std::string_view from_id, std::string_view body,
                       const fs::path& veskery, std::string_view message_id) {
  auto db = open_spool(veskery, target_id);
  if (!db) return db.error();
  auto st = db->prepare(kInsert);
  if (!st) return st.error();
  Status s = run_store(*st, from_id, body, message_id);
  if (s) touch_has_messages(veskery, target_id);
  return s;
}

namespace {

// The body of enqueue_alarms on an open connection; the caller touches the
// marker when anything was stored.
Result<std::vector<bool>> store_alarms(sqlite::Database& db, const std::vector<Message>& alarms) {
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return tx.error();
  auto seen = db.prepare("SELECT 1 FROM messages WHERE alarm_key = ?1");
  if (!seen) return seen.error();
  // The key is the alarm's message id too.
  auto insert = db.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, alarm_key, message_id) "
      "VALUES (?1, ?2, ?3, 0, 0, ?4, ?4) ON CONFLICT DO NOTHING");
  if (!insert) return insert.error();
  int64_t now = now_secs();
  std::vector<bool> stored;
  for (const auto& a : alarms) {
    (void)seen->reset();
    if (auto s = seen->bind(1, a.id); !s) return s.error();
    sqlite::Step step = seen->step();
    if (step == sqlite::Step::Error) return Error{seen->error()};
    stored.push_back(step == sqlite::Step::Done);
    if (!stored.back()) continue;
    (void)insert->reset();
    Status s = insert->bind(1, a.sender);
    if (s) s = insert->bind(2, a.body);
    if (s) s = insert->bind(3, now);
    if (s) s = insert->bind(4, a.id);
    if (s) s = insert->run();
    if (!s) return s.error();
  }
  if (auto s = tx->commit(); !s) return s.error();
  return stored;
}

bool any_stored(const std::vector<bool>& stored) {
  return std::find(stored.begin(), stored.end(), true) != stored.end();
}

}  // namespace

Result<std::vector<bool>> enqueue_alarms(std::string_view id, const std::vector<Message>& alarms,
                                         const fs::path& veskery) {
  auto db = open_spool(veskery, id);
  if (!db) return db.error();
  auto stored = store_alarms(*db, alarms);
  if (stored && any_stored(*stored)) touch_has_messages(veskery, id);
  return stored;
}

Result<int64_t> count_pending(std::string_view id, const fs::path& veskery) {
  if (!platform::exists(perch_in(veskery, id) / kSpoolFile)) return int64_t{0};
  auto db = open_spool(veskery, id);
  if (!db) return db.error();
  int64_t now = now_secs();
  auto st = db->prepare(kCountPending);
  if (!st) return st.error();
  if (auto s = st->bind(1, now); !s) return s.error();
  if (st->step() != sqlite::Step::Row) return Error{st->error()};
  auto n = st->column_int(0);
  if (!n) return Error{"count is not an integer"};
  return *n;
}

Result<std::vector<SpoolRow>> peek_undelivered(std::string_view id, const fs::path& veskery) {
  if (!platform::exists(perch_in(veskery, id) / kSpoolFile)) return std::vector<SpoolRow>{};
  auto db = open_spool(veskery, id);
  if (!db) return db.error();
  if (auto s = purge_expired(*db); !s) return s.error();
  auto st = db->prepare("SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
  if (!st) return st.error();
  return collect(*st);
}

// ---- the listener's own connection ----------------------------------------

namespace {

struct Prepared {
  sqlite::Statement data_version;
  sqlite::Statement insert;
  sqlite::Statement written;
  sqlite::Statement fired;
  sqlite::Statement count;
  sqlite::Statement purge;
  sqlite::Statement select;
  sqlite::Statement mark;
  sqlite::Statement has_id;
  sqlite::Statement mark_handed;
  sqlite::Statement id_of_row;
  sqlite::Statement take_row;
  sqlite::Statement take_part;
};

Result<Prepared> prepare_all(sqlite::Database& db) {
  std::vector<sqlite::Statement> st;
  for (const char* sql :
       {"PRAGMA data_version", kInsert, kRecordWritten, kRecordFired, kCountPending, kPurge, kSelectDeliverable, kMark,
        kHasId, kMarkHanded, kIdOfRow, kTakeRow, kTakePart}) {
    auto one = db.prepare(sql);
    if (!one) return one.error();
    st.push_back(std::move(*one));
  }
  return Prepared{std::move(st[0]), std::move(st[1]), std::move(st[2]), std::move(st[3]), std::move(st[4]),
                  std::move(st[5]), std::move(st[6]), std::move(st[7]), std::move(st[8]), std::move(st[9]),
                  std::move(st[10]), std::move(st[11]), std::move(st[12])};
}

}  // namespace

struct KeptSpool::State {
  fs::path veskery;
  std::string id;
  fs::path file;
  std::optional<sqlite::Database> db;
  std::optional<Prepared> st;  // declared after db: finalized first
  // The file the connection was made on: a spool.db removed or replaced
  // under the listener is opened afresh.
  uint64_t device = 0;
  uint64_t file_id = 0;
  bool full_sync = true;           // the connection's synchronous setting
  std::optional<int64_t> version;  // PRAGMA data_version when last read
  bool pending = true;             // rows may be deliverable that no drain has read
  // A failed open: its error, returned until the next try is due.
  std::optional<std::string> open_error;
  std::chrono::steady_clock::time_point retry_at;
  Backoff retry{kSpoolOpenRetry};
  uint64_t connections = 0;  // made so far
};

KeptSpool::KeptSpool(fs::path veskery, std::string id, BackoffPolicy retry) : s_(std::make_unique<State>()) {
  s_->retry = Backoff(retry);
  s_->file = perch_in(veskery, id) / kSpoolFile;
  s_->veskery = std::move(veskery);
  s_->id = std::move(id);
}
KeptSpool::KeptSpool(KeptSpool&&) noexcept = default;
KeptSpool& KeptSpool::operator=(KeptSpool&&) noexcept = default;
KeptSpool::~KeptSpool() = default;

namespace {

Status open_failed(KeptSpool::State& s, Error e) {
  s.st.reset();
  s.db.reset();
  s.open_error = e.text;
  s.retry_at = std::chrono::steady_clock::now() + s.retry.next();
  return e;
}

}  // namespace

Status KeptSpool::connect_if_needed() {
  State& s = *s_;
  if (s.open_error && std::chrono::steady_clock::now() < s.retry_at) return Error{*s.open_error};
  auto stamp = platform::file_stamp(s.file);
  if (s.st && stamp && stamp->device == s.device && stamp->file_id == s.file_id) return {};
  s.st.reset();
  s.db.reset();
  s.version.reset();
  s.pending = true;
  auto db = open_spool(s.veskery, s.id);
  if (!db) return open_failed(s, db.error());
  // The connection lives as long as the listener: SQLite's default page
  // cache (2 MB) would let its memory grow with the spool for hours. Its
  // hot pages (the undelivered rows and the id index) fit in far less, and
  // the rest stays in the operating system's file cache.
  if (auto r = db->exec("PRAGMA cache_size = -256"); !r) return open_failed(s, r.error());
  auto st = prepare_all(*db);
  if (!st) return open_failed(s, st.error());
  stamp = platform::file_stamp(s.file);
  if (!stamp) return open_failed(s, Error{"spool.db vanished while it was opened"});
  s.open_error.reset();
  s.retry.reset();
  s.device = stamp->device;
  s.file_id = stamp->file_id;
  s.full_sync = true;
  s.db.emplace(std::move(*db));
  s.st.emplace(std::move(*st));
  ++s.connections;
  return {};
}

namespace {

// A store is acknowledged to its sender, so it is flushed to disk before its
// commit returns. A mark is not: without a flush per commit it still survives
// the process being killed (it is in the WAL); only a power cut can undo
// recent marks, which repeats those messages and loses none.
Status set_full_sync(KeptSpool::State& s, bool full) {
  if (s.full_sync == full) return {};
  if (auto r = s.db->exec(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL"); !r) return r;
  s.full_sync = full;
  return {};
}

// A number that moves whenever another connection commits to the file; none
// when it cannot be read.
std::optional<int64_t> data_version(sqlite::Statement& st) {
  std::optional<int64_t> v;
  if (st.step() == sqlite::Step::Row) v = st.column_int(0);
  (void)st.reset();
  return v;
}

}  // namespace

bool KeptSpool::changed() {
  if (!connect_if_needed()) return true;
  auto now = data_version(s_->st->data_version);
  if (!now) return true;
  if (now != s_->version) {
    s_->version = now;
    s_->pending = true;
  }
  return s_->pending;
}

bool KeptSpool::stored_undrained() const { return !s_ || !s_->st || s_->pending; }

Status KeptSpool::enqueue(std::string_view from_id, std::string_view body, std::string_view message_id) {
  if (auto r = connect_if_needed(); !r) return r;
  if (auto r = set_full_sync(*s_, true); !r) return r;
  if (auto r = run_store(s_->st->insert, from_id, body, message_id); !r) return r;
  s_->pending = true;
  touch_has_messages(s_->veskery, s_->id);
  return {};
}

Status KeptSpool::record_written(const std::vector<WrittenMessage>& written) {
  if (written.empty()) return {};
  if (auto r = connect_if_needed(); !r) return r;
  if (auto r = set_full_sync(*s_, false); !r) return r;
  auto tx = sqlite::Transaction::begin_immediate(*s_->db);
  if (!tx) return tx.error();
  for (const auto& [m, fired_alarm] : written)
    if (auto r = run_store(fired_alarm ? s_->st->fired : s_->st->written, m.sender, m.body, m.id); !r) return r;
  return tx->commit();
}

Result<std::vector<bool>> KeptSpool::enqueue_alarms(const std::vector<Message>& alarms) {
  if (auto r = connect_if_needed(); !r) return r.error();
  if (auto r = set_full_sync(*s_, true); !r) return r.error();
  auto stored = store_alarms(*s_->db, alarms);
  if (!stored) return stored;
  if (any_stored(*stored)) {
    s_->pending = true;
    touch_has_messages(s_->veskery, s_->id);
  }
  return stored;
}

Result<std::optional<Message>> KeptSpool::stored_under(std::string_view message_id) {
  // Asked once per message on the intake, so it reads through the open
  // connection without the stat that notices a replaced file: the store or
  // record that follows makes that check, and a replaced spool has no
  // history to find anyway.
  if (!s_->st)
    if (auto r = connect_if_needed(); !r) return r.error();
  sqlite::Statement& st = s_->st->has_id;
  if (auto r = st.bind(1, message_id); !r) return r.error();
  sqlite::Step step = st.step();
  std::optional<Message> found;
  if (step == sqlite::Step::Row)
    found = Message{st.column_text(0).value_or(""), st.column_text(1).value_or(""), std::string(message_id)};
  std::string error = step == sqlite::Step::Error ? st.error() : "";
  (void)st.reset();
  if (step == sqlite::Step::Error) return Error{error};
  return found;
}

Result<bool> KeptSpool::holds(std::string_view message_id) {
  auto found = stored_under(message_id);
  if (!found) return found.error();
  return found->has_value();
}

Result<int64_t> KeptSpool::count_pending() {
  if (auto r = connect_if_needed(); !r) return r.error();
  sqlite::Statement& st = s_->st->count;
  if (auto r = st.bind(1, now_secs()); !r) return r.error();
  std::optional<int64_t> n;
  bool row = st.step() == sqlite::Step::Row;
  if (row) n = st.column_int(0);
  std::string error = row ? "count is not an integer" : st.error();
  (void)st.reset();
  if (!n) return Error{error};
  return *n;
}

Result<SpoolDrain> KeptSpool::begin_drain() {
  if (auto r = connect_if_needed(); !r) return r.error();
  Prepared& p = *s_->st;
  Status r = p.purge.bind(1, now_secs());
  if (r) r = p.purge.run();
  (void)p.purge.reset();
  if (!r) return r.error();
  // Read before the select: a commit after this point moves it again, so
  // the next changed() sees it even if the select did too.
  auto version = data_version(p.data_version);
  bool complete = false;
  std::vector<SpoolRow> rows = collect(p.select, &complete, true);
  (void)p.select.reset();
  // A read cut short leaves the rest for the next drain.
  if (complete && version) {
    s_->version = version;
    s_->pending = false;
  }
  return SpoolDrain(*this, std::move(rows));
}

// Marks on the connection the rows were read on: row ids of a spool.db that
// replaced it name other messages.
Status KeptSpool::mark_delivered(int64_t row_id) {
  if (!s_->st) return Error{"the spool connection is gone"};
  if (auto r = set_full_sync(*s_, false); !r) return r;
  sqlite::Statement& st = s_->st->mark;
  Status r = st.bind(1, row_id);
  if (r) r = st.run();
  (void)st.reset();
  return r;
}

uint64_t KeptSpool::connection() const { return s_->connections; }

Status KeptSpool::mark_rows(uint64_t made, const std::vector<int64_t>& row_ids) {
  if (row_ids.empty()) return {};
  if (auto r = connect_if_needed(); !r) return r;
  if (s_->connections != made) return Error{"spool.db was replaced since those messages were read"};
  if (auto r = set_full_sync(*s_, false); !r) return r;
  auto tx = sqlite::Transaction::begin_immediate(*s_->db);
  if (!tx) return tx.error();
  for (int64_t row : row_ids)
    if (auto r = mark_delivered(row); !r) return r;
  return tx->commit();
}

Status KeptSpool::mark_handed(const std::vector<int64_t>& row_ids, bool handed) {
  if (row_ids.empty()) return {};
  if (auto r = connect_if_needed(); !r) return r;
  if (auto r = set_full_sync(*s_, false); !r) return r;
  auto tx = sqlite::Transaction::begin_immediate(*s_->db);
  if (!tx) return tx.error();
  sqlite::Statement& st = s_->st->mark_handed;
  for (int64_t row : row_ids) {
    Status r = st.bind(1, row);
    if (r) r = st.bind(2, int64_t{handed ? 1 : 0});
    if (r) r = st.run();
    (void)st.reset();
    if (!r) return r;
  }
  return tx->commit();
}

namespace {

// The message ids of rows, none for a row the file does not hold.
Result<std::vector<std::optional<std::string>>> ids_of_rows(sqlite::Statement& st, const std::vector<int64_t>& rows) {
  std::vector<std::optional<std::string>> ids;
  for (int64_t row : rows) {
    Status r = st.bind(1, row);
    sqlite::Step step = r ? st.step() : sqlite::Step::Error;
    std::string error = step == sqlite::Step::Error ? (r ? st.error() : r.error().text) : "";
    ids.push_back(step == sqlite::Step::Row ? st.column_text(0) : std::nullopt);
    (void)st.reset();
    if (step == sqlite::Step::Error) return Error{error};
  }
  return ids;
}

// Runs an update that returns the row it changed: whether it changed it.
Result<bool> run_returning(sqlite::Statement& st, int64_t row, std::optional<int64_t> second = std::nullopt) {
  Status r = st.bind(1, row);
  if (r && second) r = st.bind(2, *second);
  sqlite::Step step = r ? st.step() : sqlite::Step::Error;
  const bool changed = step == sqlite::Step::Row;
  if (changed) step = st.step();  // runs the statement to its end
  std::string error = step == sqlite::Step::Error ? (r ? st.error() : r.error().text) : "";
  (void)st.reset();
  if (step == sqlite::Step::Error) return Error{error};
  return changed;
}

}  // namespace

Result<std::optional<int64_t>> KeptSpool::take_rows_if(const std::vector<int64_t>& row_ids, const RowsCheck& check) {
  if (auto r = connect_if_needed(); !r) return r.error();
  if (auto r = set_full_sync(*s_, false); !r) return r.error();
  auto tx = sqlite::Transaction::begin_immediate(*s_->db);
  if (!tx) return tx.error();
  Prepared& p = *s_->st;
  auto ids = ids_of_rows(p.id_of_row, row_ids);
  if (!ids) return ids.error();
  if (!check(*ids)) return std::optional<int64_t>();
  int64_t taken = 0;
  for (int64_t row : row_ids) {
    auto changed = run_returning(p.take_row, row);
    if (!changed) return changed.error();
    taken += *changed ? 1 : 0;
  }
  if (auto r = tx->commit(); !r) return r.error();
  return std::optional<int64_t>(taken);
}

Result<std::optional<bool>> KeptSpool::take_part_if(int64_t row_id, int64_t end, const RowsCheck& check) {
  if (auto r = connect_if_needed(); !r) return r.error();
  if (auto r = set_full_sync(*s_, false); !r) return r.error();
  auto tx = sqlite::Transaction::begin_immediate(*s_->db);
  if (!tx) return tx.error();
  Prepared& p = *s_->st;
  auto ids = ids_of_rows(p.id_of_row, {row_id});
  if (!ids) return ids.error();
  if (!check(*ids)) return std::optional<bool>();
  auto changed = run_returning(p.take_part, row_id, end);
  if (!changed) return changed.error();
  if (auto r = tx->commit(); !r) return r.error();
  return std::optional<bool>(*changed);
}

Status SpoolDrain::mark_delivered(int64_t row_id) { return spool_->mark_delivered(row_id); }

const std::optional<std::string>& KeptSpool::open_error() const { return s_->open_error; }

std::optional<std::chrono::steady_clock::time_point> KeptSpool::retry_at() const {
  if (!s_->open_error) return std::nullopt;
  return s_->retry_at;
}

}  // namespace vesk

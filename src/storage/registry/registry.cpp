#include "storage/registry/registry.h"

#include "base/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "storage/veskery/info.h"
#include "storage/veskery/layout.h"

namespace vesk {

namespace {

// `columns`: a registry that still lacks a column after the try to add it
// is an error (a registration writes every column).
Result<sqlite::Database> open_registry_with(const fs::path& veskery, bool columns) {
  auto db = sqlite::Database::open(registry_path(veskery));
  if (!db) return db.error();
  // The connection waits for locks itself (sqlite::kBusyWait), the switch to
  // WAL included.
  for (const char* sql : {"PRAGMA journal_mode = WAL",
                          "CREATE TABLE IF NOT EXISTS agents (\n"
                          "id TEXT PRIMARY KEY,\n"
                          "address TEXT NOT NULL,\n"
                          "pid INTEGER NOT NULL,\n"
                          "started TEXT NOT NULL\n"
                          ")"}) {
    if (auto s = db->exec(sql); !s) return s.error();
  }
  // A lookup or a listing reads a registry whose columns could not be
  // added now (another connection holds it) as it is.
  if (auto s = add_missing_columns(*db); !s && columns) return s.error();
  return db;
}

}  // namespace

Result<sqlite::Database> open_registry(const fs::path& veskery) { return open_registry_with(veskery, false); }

namespace {

bool has_column(sqlite::Database& db, const char* select) { return db.prepare(select).ok(); }

}  // namespace

// The columns later versions added to the first four. Checked before they
// are added, so a registry that has them costs no write.
Status add_missing_columns(sqlite::Database& db) {
  struct Column {
    const char* select;
    const char* add;
  };
  for (const Column& c : {Column{"SELECT receipts FROM agents", "ALTER TABLE agents ADD COLUMN receipts INTEGER"},
                          Column{"SELECT started_epoch FROM agents",
                                 "ALTER TABLE agents ADD COLUMN started_epoch INTEGER"}}) {
    if (has_column(db, c.select)) continue;
    // Another connection may add it first: then it is there all the same.
    if (auto s = db.exec(c.add); !s && !has_column(db, c.select)) return s;
  }
  return {};
}

Status register_agent(std::string_view id, std::string_view address, const fs::path& veskery, bool receipts) {
  auto db = open_registry_with(veskery, true);
  if (!db) return db.error();
  const int64_t now = now_secs();
  auto st = db->prepare(receipts ? "INSERT OR REPLACE INTO agents (id, address, pid, started, started_epoch, receipts) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, 1)"
                                 : "INSERT OR REPLACE INTO agents (id, address, pid, started, started_epoch) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return st.error();
  Status s = st->bind(1, id);
  if (s) s = st->bind(2, address);
  if (s) s = st->bind(3, static_cast<int64_t>(platform::current_pid()));
  if (s) s = st->bind(4, local_timestamp(now));
  if (s) s = st->bind(5, now);
  if (s) s = st->run();
  return s;
}

Result<Registration> Registration::acquire(std::string_view id, std::string_view address, const fs::path& veskery) {
  if (auto s = register_agent(id, address, veskery); !s) return s.error();
  auto row = std::make_unique<Row>();
  row->id = std::string(id);
  row->veskery = veskery;
  row->pid = platform::current_pid();
  if (auto db = open_registry(veskery)) row->connection.emplace(std::move(*db));
  return Registration(std::move(row));
}

void Registration::remove() {
  if (!row_) return;
  (void)unregister_agent(row_->id, row_->pid, row_->veskery);
  row_.reset();
}

Status Registration::try_remove() {
  if (!row_) return {};
  if (auto s = unregister_agent(row_->id, row_->pid, row_->veskery); !s) return s;
  row_.reset();
  return {};
}

namespace {

// Steps a lookup by id on `db`: the row read, none when there is no row, an
// error when the statement cannot run there (no such table or column yet, a
// connection that cannot read).
template <typename Read>
auto lookup_on(sqlite::Database& db, std::string_view id, const char* sql, Read read)
    -> Result<decltype(read(std::declval<sqlite::Statement&>()))> {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (auto s = st->bind(1, id); !s) return s.error();
  switch (st->step()) {
    case sqlite::Step::Row: return read(*st);
    case sqlite::Step::Done: return decltype(read(*st))();
    default: return Error{st->error()};
  }
}

// Runs a lookup by id; none on any failure or no row.
template <typename Read>
auto lookup(std::string_view id, const fs::path& veskery, const char* sql, Read read) -> decltype(read(
    std::declval<sqlite::Statement&>())) {
  if (!platform::exists(registry_path(veskery))) return std::nullopt;  // a lookup creates nothing
  // A lookup opens the file as it is: no switch to WAL (the mode is stored in
  // the file), no table creation, no check of file modes. Only a file that
  // lacks what the select reads (a first start in progress, an older
  // version's table) or that cannot be read so takes the full open.
  if (auto db = sqlite::Database::open_existing(registry_path(veskery)))
    if (auto row = lookup_on(*db, id, sql, read)) return *row;
  auto db = open_registry(veskery);
  if (!db) return std::nullopt;
  auto row = lookup_on(*db, id, sql, read);
  return row ? *row : std::nullopt;
}

}  // namespace

static std::optional<uint32_t> pid_in(const sqlite::Statement& st, int col) {
  auto v = st.column_int(col);
  if (!v || *v < 0 || *v > 4294967295LL) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint32_t> lookup_pid(std::string_view id, const fs::path& veskery) {
  return lookup(id, veskery, "SELECT pid FROM agents WHERE id = ?1",
                [](sqlite::Statement& st) { return pid_in(st, 0); });
}

namespace {

constexpr const char* kSelectEndpoint = "SELECT address, pid, receipts FROM agents WHERE id = ?1";

std::optional<AgentEndpoint> endpoint_in(sqlite::Statement& st) {
  auto address = st.column_text(0);
  if (!address) return std::nullopt;
  auto receipts = st.column_int(2);
  return AgentEndpoint{std::move(*address), pid_in(st, 1), receipts && *receipts == 1};
}

}  // namespace

std::optional<AgentEndpoint> lookup_endpoint(std::string_view id, const fs::path& veskery) {
  return lookup(id, veskery, kSelectEndpoint, endpoint_in);
}

void RegistryReader::close() {
  select_.reset();
  db_.reset();
}

std::optional<AgentEndpoint> RegistryReader::lookup_endpoint(std::string_view id) {
  fs::path file = registry_path(veskery_);
  auto stamp = platform::file_stamp(file);
  if (!stamp) {  // no registry (now): no rows, and nothing created
    close();
    return std::nullopt;
  }
  if (db_ && (stamp->device != device_ || stamp->file_id != file_id_)) close();
  if (!db_) {
    auto db = sqlite::Database::open_existing(file);
    if (!db) return vesk::lookup_endpoint(id, veskery_);
    auto st = db->prepare(kSelectEndpoint);
    if (!st) return vesk::lookup_endpoint(id, veskery_);  // a registry without the table yet
    db_.emplace(std::move(*db));
    select_.emplace(std::move(*st));
    device_ = stamp->device;
    file_id_ = stamp->file_id;
  }
  std::optional<AgentEndpoint> row;
  sqlite::Step step = select_->bind(1, id) ? select_->step() : sqlite::Step::Error;
  if (step == sqlite::Step::Row) row = endpoint_in(*select_);
  // Ends the read transaction: the next lookup reads what is committed then,
  // and writers may checkpoint the WAL past this reader.
  (void)select_->reset();
  if (step != sqlite::Step::Error) return row;
  close();
  return vesk::lookup_endpoint(id, veskery_);
}

namespace {

template <typename Bind>
Status delete_where(const fs::path& veskery, const char* sql, Bind bind) {
  auto db = open_registry(veskery);
  if (!db) return db.error();
  auto st = db->prepare(sql);
  if (!st) return st.error();
  if (auto s = bind(*st); !s) return s;
  return st->run();
}

}  // namespace

Status unregister_agent(std::string_view id, uint32_t pid, const fs::path& veskery) {
  return delete_where(veskery, "DELETE FROM agents WHERE id = ?1 AND pid = ?2", [&](sqlite::Statement& st) {
    Status s = st.bind(1, id);
    if (s) s = st.bind(2, int64_t{pid});
    return s;
  });
}

Status unregister_stale(std::string_view id, std::string_view address, uint32_t pid, const fs::path& veskery) {
  return delete_where(veskery, "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3",
                      [&](sqlite::Statement& st) {
                        Status s = st.bind(1, id);
                        if (s) s = st.bind(2, address);
                        if (s) s = st.bind(3, int64_t{pid});
                        return s;
                      });
}

Result<std::vector<AgentRow>> list_agents(const fs::path& veskery) {
  if (!platform::exists(registry_path(veskery))) return std::vector<AgentRow>{};
  auto db = open_registry(veskery);
  if (!db) return db.error();
  // A registry still without started_epoch (another connection held it
  // when the column was to be added) lists its rows without it.
  auto st = db->prepare("SELECT id, address, pid, started, started_epoch FROM agents ORDER BY id ASC");
  if (!st) st = db->prepare("SELECT id, address, pid, started, NULL FROM agents ORDER BY id ASC");
  if (!st) return st.error();
  std::vector<AgentRow> rows;
  sqlite::Step step;
  while ((step = st->step()) == sqlite::Step::Row) {
    auto id = st->column_text(0);
    auto addr = st->column_text(1);
    auto pid = st->column_int(2);
    auto started = st->column_text(3);
    if (id && addr && pid && started) rows.push_back({*id, *addr, *pid, *started, st->column_int(4)});
  }
  if (step == sqlite::Step::Error) return Error{st->error()};
  return rows;
}

}  // namespace vesk

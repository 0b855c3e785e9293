/*
 * Keeps one row per agent id in a SQLite table, opening a new connection for each operation.
 * Writers and the listing go through open_registry, which creates the table and extends older
 * ones; the single-row lookups try a plain open first and fall back to it. Lookups turn every
 * failure into an absent value, whereas registration, deletion and the listing return the error.
 * Deletions match the pid as well as the id, so a process that has been replaced cannot remove its
 * successor's row.
 */
#include "common/registry/registry.h"

#include "common/veskery/info.h"
#include "common/veskery/layout.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace vesk {

// Repeating this on an up-to-date registry changes nothing: the mode is already WAL, the table is
// kept, and the failure to add the column is ignored.
Result<sqlite::Database> open_registry(const fs::path& veskery) {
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
  // Fails with a duplicate-column error on every registry that has it.
  (void)db->exec("ALTER TABLE agents ADD COLUMN receipts INTEGER");
  return db;
}

Status register_agent(std::string_view id, std::string_view address, const fs::path& veskery, bool receipts) {
  auto db = open_registry(veskery);
  if (!db) return db.error();
  std::string started = local_timestamp();
  // Without receipts the column is left out and reads as NULL. REPLACE deletes the old row first,
  // so a 1 from an earlier registration does not survive.
  auto st = db->prepare(receipts ? "INSERT OR REPLACE INTO agents (id, address, pid, started, receipts) "
                                   "VALUES (?1, ?2, ?3, ?4, 1)"
                                 : "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return st.error();
  // Each step runs only if the one before succeeded, so s ends as the first failure.
  Status s = st->bind(1, id);
  if (s) s = st->bind(2, address);
  if (s) s = st->bind(3, static_cast<int64_t>(platform::current_pid()));
  if (s) s = st->bind(4, started);
  if (s) s = st->run();
  return s;
}

// Writes the row first, then returns a handle that remembers id, pid and veskery so that remove()
// can delete exactly this registration.
Result<Registration> Registration::acquire(std::string_view id, std::string_view address, const fs::path& veskery) {
  if (auto s = register_agent(id, address, veskery); !s) return s.error();
  auto row = std::make_unique<Row>();
  row->id = std::string(id);
  row->veskery = veskery;
  row->pid = platform::current_pid();
  // The held connection is optional: if this open fails, it stays empty and the registration still
  // stands.
  if (auto db = open_registry(veskery)) row->connection.emplace(std::move(*db));
  return Registration(std::move(row));
}

// The first call deletes the row and drops row_, so later calls return at once. A failed deletion
// is ignored and leaves the row in the registry.
void Registration::remove() {
  if (!row_) return;
  (void)unregister_agent(row_->id, row_->pid, row_->veskery);
  row_.reset();
}

namespace {

// Runs a lookup by id; none on any failure or no row.
template <typename Read>
auto lookup(std::string_view id, const fs::path& veskery, const char* sql, Read read) -> decltype(read(
    std::declval<sqlite::Statement&>())) {
  if (!platform::exists(registry_path(veskery))) return std::nullopt;  // a lookup creates nothing
  // A lookup needs neither the switch to WAL (the mode is stored in the file)
  // nor the table's creation: only a file that lacks what the select reads
  // (a first start in progress, an older version's table) takes the full open.
  auto db = sqlite::Database::open(registry_path(veskery));
  if (!db) return std::nullopt;
  auto st = db->prepare(sql);
  // Preparing fails when the table or a selected column is absent; open_registry adds them, and
  // the statement is then tried once more.
  if (!st) {
    db = open_registry(veskery);
    if (!db) return std::nullopt;
    st = db->prepare(sql);
  }
  if (!st || !st->bind(1, id) || st->step() != sqlite::Step::Row) return std::nullopt;
  return read(*st);
}

}  // namespace

std::optional<std::string> lookup_address(std::string_view id, const fs::path& veskery) {
  return lookup(id, veskery, "SELECT address FROM agents WHERE id = ?1",
                [](sqlite::Statement& st) { return st.column_text(0); });
}

static std::optional<uint32_t> pid_in(const sqlite::Statement& st, int col) {
  auto v = st.column_int(col);
  // Checked before narrowing, since 4294967296 would otherwise wrap to pid 0.
  if (!v || *v < 0 || *v > 4294967295LL) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint32_t> lookup_pid(std::string_view id, const fs::path& veskery) {
  return lookup(id, veskery, "SELECT pid FROM agents WHERE id = ?1",
                [](sqlite::Statement& st) { return pid_in(st, 0); });
}

std::optional<AgentEndpoint> lookup_endpoint(std::string_view id, const fs::path& veskery) {
  return lookup(id, veskery, "SELECT address, pid, receipts FROM agents WHERE id = ?1",
                [](sqlite::Statement& st) -> std::optional<AgentEndpoint> {
                  // An endpoint needs an address, but an out-of-range pid only leaves its pid
                  // absent. NULL receipts read as false.
                  auto address = st.column_text(0);
                  if (!address) return std::nullopt;
                  auto receipts = st.column_int(2);
                  return AgentEndpoint{std::move(*address), pid_in(st, 1), receipts && *receipts == 1};
                });
}

namespace {

// Shared path of the deletions: bind fills the parameters, and its error is returned before
// anything runs. A DELETE that matches no row still succeeds.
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

// If pid 10 registered an id and pid 20 then replaced the row, a call with pid 10 deletes nothing.
Status unregister_agent(std::string_view id, uint32_t pid, const fs::path& veskery) {
  return delete_where(veskery, "DELETE FROM agents WHERE id = ?1 AND pid = ?2", [&](sqlite::Statement& st) {
    Status s = st.bind(1, id);
    if (s) s = st.bind(2, int64_t{pid});
    return s;
  });
}

// Deletes the row only while it still holds exactly this id, address and pid; a listener that has
// registered anew in the meantime keeps its row.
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
  auto st = db->prepare("SELECT id, address, pid, started FROM agents ORDER BY id ASC");
  if (!st) return st.error();
  std::vector<AgentRow> rows;
  // Declared outside the loop so that the normal end of the rows can be told from an error, which
  // discards the rows collected so far.
  sqlite::Step step;
  while ((step = st->step()) == sqlite::Step::Row) {
    auto id = st->column_text(0);
    auto addr = st->column_text(1);
    auto pid = st->column_int(2);
    auto started = st->column_text(3);
    // A row with an unreadable column is skipped without failing the listing. The pid is not
    // range-checked, so -1 is listed although lookup_pid reports it absent.
    if (id && addr && pid && started) rows.push_back({*id, *addr, *pid, *started});
  }
  if (step == sqlite::Step::Error) return Error{st->error()};
  return rows;
}

}  // namespace vesk

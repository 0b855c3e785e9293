/*
 * Keeps one registry row per process that acts for an id. Acquire and record_presence take the
 * same path: create the table if needed, drop the id's dead rows, then write. A row from acquire
 * lives as long as its object, while one from record_presence stays until remove_presence, which
 * another process may call. Each public operation opens its own connection, so the database is the
 * only shared state. Listing does not test whether a process is alive, so a killed one shows until
 * the next write for its id.
 */
#include "storage/registry/presence.h"

#include "base/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "storage/registry/registry.h"
#include "storage/veskery/layout.h"

namespace vesk {

namespace {

// The key decides what INSERT OR REPLACE replaces: a second write for pid 10 of an id overwrites
// its row, while pid 11 of that id gets a row beside it.
constexpr const char* kCreatePresence =
    "CREATE TABLE IF NOT EXISTS presence (\n"
    "id TEXT NOT NULL,\n"
    "pid INTEGER NOT NULL,\n"
    "kind TEXT NOT NULL,\n"
    "started INTEGER NOT NULL,\n"
    "project TEXT NOT NULL,\n"
    "PRIMARY KEY (id, pid)\n"
    ")";

// Rows of this id whose process is gone (killed before it could remove
// its row) go now, so that a host starting a server per call leaves no
// trail of them.
void drop_rows_of_gone(sqlite::Database& db, std::string_view id) {
  // Cleanup is best effort: a failure here returns nothing, and the caller still writes its row.
  auto others = db.prepare("SELECT pid FROM presence WHERE id = ?1");
  if (!others || !others->bind(1, id)) return;
  std::vector<int64_t> gone;
  // Pids are gathered first and deleted once the select is reset. Zero or negative pids count as
  // gone unasked, as the cast would turn -1 into 18446744073709551615.
  while (others->step() == sqlite::Step::Row)
    if (auto pid = others->column_int(0); pid && (*pid <= 0 || !platform::process_alive(static_cast<uint64_t>(*pid))))
      gone.push_back(*pid);
  (void)others->reset();
  if (auto del = db.prepare("DELETE FROM presence WHERE id = ?1 AND pid = ?2"))
    for (int64_t pid : gone) {
      Status s = del->bind(1, id);
      if (s) s = del->bind(2, pid);
      if (s) (void)del->run();
      (void)del->reset();
    }
}

}  // namespace

Result<Presence> Presence::acquire(std::string_view id, std::string_view kind, std::string_view project,
                                   const fs::path& veskery) {
  auto db = open_registry(veskery);
  if (!db) return db.error();
  // open_registry creates only the agents table, so the insert could not be prepared without this.
  if (auto s = db->exec(kCreatePresence); !s) return s.error();
  drop_rows_of_gone(*db, id);
  auto st =
      db->prepare("INSERT OR REPLACE INTO presence (id, pid, kind, started, project) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return st.error();
  const uint32_t pid = platform::current_pid();
  // The first failed bind skips the rest, so a half-bound insert never runs.
  Status s = st->bind(1, id);
  if (s) s = st->bind(2, static_cast<int64_t>(pid));
  if (s) s = st->bind(3, kind);
  if (s) s = st->bind(4, now_secs());
  if (s) s = st->bind(5, project);
  if (s) s = st->run();
  if (!s) return s.error();
  return Presence(std::string(id), veskery, pid);
}

Presence::~Presence() {
  // Moving out of acquire's result leaves a source with pid 0, whose end must not delete the row.
  if (pid_ == 0) return;
  auto db = open_registry(veskery_);
  if (!db) return;
  auto st = db->prepare("DELETE FROM presence WHERE id = ?1 AND pid = ?2");
  if (!st) return;
  Status s = st->bind(1, id_);
  if (s) s = st->bind(2, static_cast<int64_t>(pid_));
  if (s) (void)st->run();
}

Result<std::vector<PresenceRow>> list_presence(const fs::path& veskery) {
  std::vector<PresenceRow> rows;
  // Opening would create the registry.
  if (!platform::exists(registry_path(veskery))) return rows;
  auto db = open_registry(veskery);
  if (!db) return db.error();
  // Selecting from a missing table would fail, where the answer is an empty list.
  auto table = db->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'presence'");
  if (!table) return table.error();
  if (table->step() != sqlite::Step::Row) return rows;
  auto st = db->prepare("SELECT id, kind, pid, started, project FROM presence ORDER BY id ASC, started ASC");
  if (!st) return st.error();
  sqlite::Step step;
  while ((step = st->step()) == sqlite::Step::Row) {
    auto id = st->column_text(0);
    auto kind = st->column_text(1);
    auto pid = st->column_int(2);
    auto started = st->column_int(3);
    auto project = st->column_text(4);
    if (id && kind && pid && started && project) rows.push_back({*id, *kind, *pid, *started, *project});
  }
  // An error midway discards the rows read so far.
  if (step == sqlite::Step::Error) return Error{st->error()};
  return rows;
}

Status record_presence(std::string_view id, uint32_t pid, std::string_view kind, int64_t started,
                       std::string_view project, const fs::path& veskery) {
  auto db = open_registry(veskery);
  if (!db) return db.error();
  if (auto s = db->exec(kCreatePresence); !s) return s;
  drop_rows_of_gone(*db, id);
  auto st = db->prepare(
      "INSERT OR REPLACE INTO presence (id, pid, kind, started, project) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return st.error();
  Status s = st->bind(1, id);
  if (s) s = st->bind(2, static_cast<int64_t>(pid));
  if (s) s = st->bind(3, kind);
  if (s) s = st->bind(4, started);
  if (s) s = st->bind(5, project);
  if (s) s = st->run();
  return s;
}

Status remove_presence(std::string_view id, uint32_t pid, const fs::path& veskery) {
  if (!platform::exists(registry_path(veskery))) return {};
  auto db = open_registry(veskery);
  if (!db) return db.error();
  // Lets the delete be prepared in a registry that never had a presence row; deleting no row is a
  // success.
  if (auto s = db->exec(kCreatePresence); !s) return s;
  auto st = db->prepare("DELETE FROM presence WHERE id = ?1 AND pid = ?2");
  if (!st) return st.error();
  Status s = st->bind(1, id);
  if (s) s = st->bind(2, static_cast<int64_t>(pid));
  if (s) s = st->run();
  return s;
}

}  // namespace vesk

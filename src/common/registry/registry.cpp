#include "common/registry/registry.h"

#include "common/veskery/info.h"
#include "common/veskery/layout.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace vesk {

Result<sqlite::Database> open_registry(const fs::path& veskery) {
  auto db = sqlite::Database::open(registry_path(veskery));
  if (!db) return db.error();
  // Busy time-out first, so the switch to WAL waits for other connections too.
  for (const char* sql : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL",
                          "CREATE TABLE IF NOT EXISTS agents (\n"
                          "id TEXT PRIMARY KEY,\n"
                          "address TEXT NOT NULL,\n"
                          "pid INTEGER NOT NULL,\n"
                          "started TEXT NOT NULL\n"
                          ")"}) {
    if (auto s = db->exec(sql); !s) return s.error();
  }
  return db;
}

Status register_agent(std::string_view id, std::string_view address, const fs::path& veskery) {
  auto db = open_registry(veskery);
  if (!db) return db.error();
  std::string started = local_timestamp();
  auto st = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return st.error();
  Status s = st->bind(1, id);
  if (s) s = st->bind(2, address);
  if (s) s = st->bind(3, static_cast<int64_t>(platform::current_pid()));
  if (s) s = st->bind(4, started);
  if (s) s = st->run();
  return s;
}

namespace {

// Runs a one-column lookup by id; none on any failure or no row.
template <typename Read>
auto lookup(std::string_view id, const fs::path& veskery, const char* sql, Read read) -> decltype(read(
    std::declval<sqlite::Statement&>())) {
  if (!platform::exists(registry_path(veskery))) return std::nullopt;  // a lookup creates nothing
  auto db = open_registry(veskery);
  if (!db) return std::nullopt;
  auto st = db->prepare(sql);
  if (!st || !st->bind(1, id) || st->step() != sqlite::Step::Row) return std::nullopt;
  return read(*st);
}

}  // namespace

std::optional<std::string> lookup_address(std::string_view id, const fs::path& veskery) {
  return lookup(id, veskery, "SELECT address FROM agents WHERE id = ?1",
                [](sqlite::Statement& st) { return st.column_text(0); });
}

std::optional<uint32_t> lookup_pid(std::string_view id, const fs::path& veskery) {
  return lookup(id, veskery, "SELECT pid FROM agents WHERE id = ?1", [](sqlite::Statement& st) {
    auto v = st.column_int(0);
    if (!v || *v < 0 || *v > 4294967295LL) return std::optional<uint32_t>();
    return std::optional<uint32_t>(static_cast<uint32_t>(*v));
  });
}

Status unregister_agent(std::string_view id, const fs::path& veskery) {
  auto db = open_registry(veskery);
  if (!db) return db.error();
  auto st = db->prepare("DELETE FROM agents WHERE id = ?1");
  if (!st) return st.error();
  if (auto s = st->bind(1, id); !s) return s;
  return st->run();
}

Result<std::vector<AgentRow>> list_agents(const fs::path& veskery) {
  if (!platform::exists(registry_path(veskery))) return std::vector<AgentRow>{};
  auto db = open_registry(veskery);
  if (!db) return db.error();
  auto st = db->prepare("SELECT id, address, pid, started FROM agents ORDER BY id ASC");
  if (!st) return st.error();
  std::vector<AgentRow> rows;
  sqlite::Step step;
  while ((step = st->step()) == sqlite::Step::Row) {
    auto id = st->column_text(0);
    auto addr = st->column_text(1);
    auto pid = st->column_int(2);
    auto started = st->column_text(3);
    if (id && addr && pid && started) rows.push_back({*id, *addr, *pid, *started});
  }
  if (step == sqlite::Step::Error) return Error{st->error()};
  return rows;
}

}  // namespace vesk

// The agent registry: <veskery>/.registry, one SQLite database shared by every
// listener of a home. Row: id, address ("127.0.0.1:<port>"), pid, started
// (local_timestamp: local text with a Pacific zone label, which names no
// offset in other zones), receipts (1 when the listener answers each frame
// with a receipt byte; NULL for listeners that only read, which never fill
// the column), started_epoch (the same instant in seconds since the epoch;
// NULL in rows of listeners that predate the column).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "sqlite/sqlite.h"

namespace vesk {

namespace fs = std::filesystem;

Result<sqlite::Database> open_registry(const fs::path& veskery);
// Adds the columns an earlier version's table lacks; the error of one that
// could not be added (the registry held by another connection, say).
Status add_missing_columns(sqlite::Database& db);
// INSERT OR REPLACE with this process's pid, local_timestamp and the same
// instant as started_epoch; `receipts` records whether the endpoint
// acknowledges frames. A registry of an earlier version gains the columns it
// lacks first; one held locked by another connection past the busy
// time-out fails with SQLite's text (is_busy, sqlite.h, tells it).
Status register_agent(std::string_view id, std::string_view address, const fs::path& veskery, bool receipts = true);
// Only values in 0..4294967295 count.
std::optional<uint32_t> lookup_pid(std::string_view id, const fs::path& veskery);

// What a sender needs of one row.
struct AgentEndpoint {
  std::string address;
  std::optional<uint32_t> pid;  // none when the stored value is out of range
  bool receipts = false;
};
std::optional<AgentEndpoint> lookup_endpoint(std::string_view id, const fs::path& veskery);

// A registry connection kept by a long-lived process for its
// lookups (the MCP server's sends), so each lookup pays no open. Each lookup
// reads in a read transaction of its own, so it sees every row committed
// before it, a row re-registered by a new listener included; a registry
// removed or replaced by another file is told by its file identity and
// opened anew. Anything the kept connection cannot do takes the one-off
// lookup above. For one thread at a time.
class RegistryReader {
 public:
  explicit RegistryReader(fs::path veskery) : veskery_(std::move(veskery)) {}
  const fs::path& veskery() const { return veskery_; }
  std::optional<AgentEndpoint> lookup_endpoint(std::string_view id);

 private:
  void close();
  fs::path veskery_;
  std::optional<sqlite::Database> db_;
  std::optional<sqlite::Statement> select_;  // on db_, declared after it so it ends first
  uint64_t device_ = 0;
  uint64_t file_id_ = 0;
};

// Deletes the id's row only while it still holds this pid, so a listener's
// removal never takes away a newer listener's registration.
Status unregister_agent(std::string_view id, uint32_t pid, const fs::path& veskery);
// Deletes the id's row only while it still holds this address and pid: the
// row a sender judged stale, not one registered since.
Status unregister_stale(std::string_view id, std::string_view address, uint32_t pid, const fs::path& veskery);

// This process's row of one id, held from register_agent until it is
// removed or kept. Destruction removes the row (only while it still holds this
// process's pid); keep() leaves it for whoever takes the id over. While held,
// a registry connection stays open, so the registry's WAL and its index
// outlive each sender's lookup: with no connection open, every lookup would
// create, size and delete them again.
class Registration {
 public:
  static Result<Registration> acquire(std::string_view id, std::string_view address, const fs::path& veskery);

  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      remove();
      row_ = std::move(o.row_);
    }
    return *this;
  }
  ~Registration() { remove(); }

  bool held() const { return row_ != nullptr; }
  // Deletes the row now; later calls do nothing. Errors are ignored: the
  // next listener of the id replaces the row anyway.
  void remove();
  // Deletes the row now and gives it up; on a failure (the registry held
  // by another connection, say) the row is still held, to be tried again.
  Status try_remove();
  // Gives the row up without deleting it.
  void keep() { row_.reset(); }

 private:
  struct Row {
    std::string id;
    fs::path veskery;
    uint32_t pid = 0;
    std::optional<sqlite::Database> connection;
  };
  explicit Registration(std::unique_ptr<Row> row) : row_(std::move(row)) {}
  std::unique_ptr<Row> row_;  // none once removed or kept
};

struct AgentRow {
  std::string id;
  std::string address;
  int64_t pid = 0;
  std::string started;
  std::optional<int64_t> started_epoch;  // none in a row written before the column
};
// Every readable row, ordered by id; for the read-only views. Lookups and
// this listing create nothing: a missing registry has no rows.
Result<std::vector<AgentRow>> list_agents(const fs::path& veskery);

}  // namespace vesk

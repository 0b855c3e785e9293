// The agent registry: <veskery>/.registry, one SQLite database shared by every
// listener of a home. Row: id, address ("127.0.0.1:<port>"), pid, started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/sqlite/sqlite.h"

namespace vesk {

namespace fs = std::filesystem;

Result<sqlite::Database> open_registry(const fs::path& veskery);
// INSERT OR REPLACE with this process's pid and local_timestamp.
Status register_agent(std::string_view id, std::string_view address, const fs::path& veskery);
std::optional<std::string> lookup_address(std::string_view id, const fs::path& veskery);
// Only values in 0..4294967295 count.
std::optional<uint32_t> lookup_pid(std::string_view id, const fs::path& veskery);
Status unregister_agent(std::string_view id, const fs::path& veskery);

struct AgentRow {
  std::string id;
  std::string address;
  int64_t pid = 0;
  std::string started;
};
// Every readable row, ordered by id; for the read-only views. Lookups and
// this listing create nothing: a missing registry has no rows.
Result<std::vector<AgentRow>> list_agents(const fs::path& veskery);

}  // namespace vesk

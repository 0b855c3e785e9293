// Presence without an endpoint: a process that acts for an agent id but
// takes no frames (a `vesk mcp` server) says so in the registry's table
// `presence`, beside the listeners' `agents`, so that other agents can find
// the id. Senders never read it: a message for such an id waits in its spool.
// Several servers of one id may run at once (a host that starts one per
// call), so a row is one process: (id, pid).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace vesk {

namespace fs = std::filesystem;

struct PresenceRow {
  std::string id;
  std::string kind;  // "mcp"
  int64_t pid = 0;
  int64_t started = 0;  // seconds since the epoch
  std::string project;  // the project of the process's working directory
};

// This process's row of the id, from acquire until it is destroyed.
class Presence {
 public:
  // Records (id, this pid, kind, now, project), replacing a row of a process
  // whose pid was reused, and removes the id's rows whose process is gone.
  static Result<Presence> acquire(std::string_view id, std::string_view kind, std::string_view project,
                                  const fs::path& veskery);
  Presence(Presence&& o) noexcept : id_(std::move(o.id_)), veskery_(std::move(o.veskery_)), pid_(o.pid_) { o.pid_ = 0; }
  Presence& operator=(Presence&&) = delete;
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;
  // Removes the row; errors are ignored (a row left behind reads as stale).
  ~Presence();

 private:
  Presence(std::string id, fs::path veskery, uint32_t pid)
      : id_(std::move(id)), veskery_(std::move(veskery)), pid_(pid) {}
  std::string id_;
  fs::path veskery_;
  uint32_t pid_ = 0;  // 0 once moved from
};

// A row for another process that acts for the id: the host of a session
// whose hooks run `vesk hook` (kind "hook"), recorded by its start hook and
// removed by its end hook, each a process of its own. Recording replaces
// the row of the same (id, pid) and removes the id's rows whose process is
// gone (a host killed before its end hook), as acquire does.
Status record_presence(std::string_view id, uint32_t pid, std::string_view kind, int64_t started,
                       std::string_view project, const fs::path& veskery);
Status remove_presence(std::string_view id, uint32_t pid, const fs::path& veskery);

// Every readable row, ordered by id and start; a registry without the table
// (or without a file) has none. Creates nothing.
Result<std::vector<PresenceRow>> list_presence(const fs::path& veskery);

}  // namespace vesk

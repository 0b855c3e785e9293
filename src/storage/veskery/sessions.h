// The sessions of an agent host that reach vesk through its hooks (`vesk
// hook`): one record per host session id, <home>/sessions/<session id>.json,
// so that every later hook of the session and the session's `vesk mcp` find
// the vesk id it was given (the host's environment file reaches neither).
// A record outlives its session: a resumed session (the same host session
// id) finds its id again.
//
//   {"session_id":S,"vesk_id":ID,"project":P,"started_epoch":N,"host_pid":N,
//    "state":"busy"|"idle"|"away","blocks":N,
//    "handed_by":"block"|"context","handed":[{"row":N,"id":MESSAGE_ID},...]}
//
// handed_by and handed: what the last hook handed over (spool rows and their
// message ids) that the host has not yet been seen to take; absent when
// nothing is pending.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "platform/fs.h"

namespace vesk {

namespace fs = std::filesystem;

struct HostSession {
  std::string session_id;
  std::string vesk_id;
  std::string project;    // the project folder, as text
  int64_t started = 0;    // seconds since the epoch: the start that gave the id
  uint32_t host_pid = 0;  // the host's process: the session is live while it runs
  std::string state = "busy";
  int64_t blocks = 0;     // Stop blocks made in a row
  std::string handed_by;  // empty when nothing is pending
  struct Row {
    int64_t row = 0;
    std::string id;
  };
  std::vector<Row> handed;
};

// <home>/sessions; created by the writers below, never by readers.
fs::path sessions_dir(const fs::path& home);
// A host session id names a file: it must be a plain id (is_plain_id).
bool is_session_id(std::string_view session_id);

// None when there is no readable record of that session.
std::optional<HostSession> load_session(const fs::path& home, std::string_view session_id);
// Replaces the record by rename (readers see the old or the new one whole).
Status save_session(const fs::path& home, const HostSession& session);
// Every readable record; a missing folder has none.
std::vector<HostSession> list_sessions(const fs::path& home);
// Removes the records of sessions that are not live and started more than
// `age_secs` ago (a session resumed after that gets a new id); their lock
// files stay, as every lock file does. Call it under lock_id_choice.
void prune_sessions(const fs::path& home, int64_t now, int64_t age_secs);
// The session is not away and its host process runs.
bool session_live(const HostSession& session);

// Locks that order the hooks: one per session (its hooks run one at a time)
// and one around the choice of a new id. Each waits up to `patience`; an
// unheld lock comes back when it ran out.
Result<platform::FileLock> lock_session(const fs::path& home, std::string_view session_id,
                                        std::chrono::milliseconds patience);
Result<platform::FileLock> lock_id_choice(const fs::path& home, std::chrono::milliseconds patience);

}  // namespace vesk

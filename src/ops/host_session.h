// The agent host's sessions as vesk knows them (storage/veskery/sessions.h):
// which process is the host, which id a new session gets, and which id the
// session of a process has (the host's `vesk mcp` finds its session so).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/veskery/sessions.h"

namespace vesk {

namespace fs = std::filesystem;

// The host's process as seen from a program it started: the nearest
// ancestor that is not a shell (hosts run hook commands through one). 0 when
// the process table cannot be read.
uint32_t host_process_pid();

// The id a new session of the project gets when VESK_ID does not name one:
// the "id" of <project>/.claude/vesk.json, else the project folder's name
// made a plain id; then, when a live agent or another live session of this
// home holds it, the first of "<id>-2", "<id>-3", ... that none holds.
// `own_session` is never counted as holding an id. Call it under
// lock_id_choice.
std::string choose_session_id(const fs::path& home, const fs::path& project, const std::string& own_session);

// Whether a live agent (a registered listener, a live session of another
// host session id) holds the id.
bool id_held(const fs::path& home, const std::string& id, const std::string& own_session);

// The id of the live session whose host is `host_pid`: of several, the one
// of `project` (when given) that started last. Else the one live session of
// `project`, if there is exactly one.
std::optional<std::string> session_id_for(const fs::path& home, uint32_t host_pid, const std::string& project);

// The id of the host session this process belongs to (a `vesk mcp` the host
// started): session_id_for this process's host and CLAUDE_PROJECT_DIR.
// Once found it is kept for the life of the process; until then every call
// looks again (the host may start its servers before the session's first hook).
std::optional<std::string> session_agent_id();

// The project's own id setting, <project>/.claude/vesk.json {"id": ...},
// when it names a plain id.
std::optional<std::string> project_setting_id(const fs::path& project);

}  // namespace vesk

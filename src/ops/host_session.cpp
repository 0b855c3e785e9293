/*
 * Settles which id a host session goes by, using the process table, the project folder and the
 * records under the home. For a new session, choose_session_id takes a base name from the
 * project's setting or folder and asks id_held about it, then about numbered variants, until one
 * is free. For a process the host started, session_agent_id walks up to the host's pid and lets
 * session_id_for match it against the live sessions. Only that last answer is kept in memory;
 * everything else is read afresh on each call.
 */
#include "ops/host_session.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "storage/registry/listener_alive.h"
#include "storage/registry/presence.h"
#include "storage/veskery/layout.h"

namespace vesk {

namespace {

// Programs a host may run a hook or a server through, rather than itself.
bool is_shell(std::string name) {
  // Lower-casing comes before the suffix test, so "CMD.EXE" becomes "cmd.exe", then "cmd", and
  // matches. The cast keeps tolower defined for bytes above 0x7F.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  static constexpr std::array<std::string_view, 11> kShells{"sh",   "bash", "dash", "zsh",        "ksh", "mksh",
                                                            "fish", "env",  "cmd",  "powershell", "pwsh"};
  for (auto s : kShells)
    if (name == s) return true;
  return false;
}

// A folder's name as a plain id: what an id may not hold becomes "-".
std::string id_from_name(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    uint32_t code = 0;
    if (size_t len = control_at(name, i, &code)) {
      out += '-';
      i += len;
      continue;
    }
    char c = name[i++];
    out += (c == '/' || c == '\\' || c == ':') ? '-' : c;
  }
  // A project path with a trailing slash has an empty filename(), so it ends up as "session" too.
  if (!valid_utf8(out) || out.empty() || out == "." || out == "..") return "session";
  // Room for a suffix; cut on a character boundary.
  constexpr size_t kRoom = kMaxIdBytes - 8;
  if (out.size() > kRoom) {
    // out[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut moves
    // back, so a character straddling the limit goes as a whole.
    size_t cut = kRoom;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace

uint32_t host_process_pid() {
  auto table = platform::process_table();
  if (!table) return 0;
  uint32_t pid = platform::current_pid();
  auto self = table->find(pid);
  if (self == table->end()) return 0;
  pid = self->second.parent_pid;
  // A bounded walk: a table read while processes come and go may hold a loop.
  for (int depth = 0; depth < 16; ++depth) {
    // With a host (10) running bash (20) running sh (30), a program started by sh gets 10. An
    // ancestor missing from the table is returned as its child recorded it, and a shell with
    // parent 0 is returned itself, as nothing lies above it.
    auto it = table->find(pid);
    if (it == table->end() || !is_shell(it->second.image_name) || it->second.parent_pid == 0) return pid;
    pid = it->second.parent_pid;
  }
  return pid;
}

std::optional<std::string> project_setting_id(const fs::path& project) {
  auto text = platform::read_file(project / ".claude" / "vesk.json");
  if (!text) return std::nullopt;
  // With exceptions off, broken JSON comes back as a discarded value, so it reads like a missing
  // setting.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("id");
  if (it == doc.end() || !it->is_string() || !is_plain_id(it->get<std::string>())) return std::nullopt;
  return it->get<std::string>();
}

bool id_held(const fs::path& home, const std::string& id, const std::string& own_session) {
  if (registered_and_alive(id, home / "veskery")) return true;
  // A running `vesk mcp` of the id, or the host of a session.
  std::optional<uint32_t> own_host;
  // A "hook" row with the own host's pid is this session's own mark and does not block the id; a
  // live row of another kind does, whatever its pid. Without a stored own session, no row is
  // exempt.
  if (auto own = load_session(home, own_session)) own_host = own->host_pid;
  if (auto present = list_presence(home / "veskery"))
    for (const PresenceRow& p : *present)
      if (p.id == id && p.pid > 0 && (p.kind != "hook" || !own_host || p.pid != *own_host) &&
          platform::process_alive(static_cast<uint64_t>(p.pid)))
        return true;
  for (const HostSession& s : list_sessions(home))
    if (s.session_id != own_session && s.vesk_id == id && session_live(s)) return true;
  return false;
}

std::string choose_session_id(const fs::path& home, const fs::path& project, const std::string& own_session) {
  std::string base = project_setting_id(project).value_or(id_from_name(platform::path_to_utf8(project.filename())));
  if (!id_held(home, base, own_session)) return base;
  // With "app" and "app-2" held, the result is "app-3".
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (!is_plain_id(candidate)) return candidate;  // cannot happen: the base leaves room
    if (!id_held(home, candidate, own_session)) return candidate;
  }
}

std::optional<std::string> session_id_for(const fs::path& home, uint32_t host_pid, const std::string& project) {
  std::optional<HostSession> best;
  int best_rank = -1;
  int of_project = 0;
  std::optional<HostSession> project_one;
  for (HostSession& s : list_sessions(home)) {
    if (!session_live(s)) continue;
    // Counted before the host filter, so the fallback sees the project's live sessions under every
    // host; two of them are ambiguous and give none.
    bool same_project = !project.empty() && s.project == project;
    if (same_project) {
      ++of_project;
      project_one = s;
    }
    if (host_pid == 0 || s.host_pid != host_pid) continue;
    // The project outweighs the start time: asked for project x, a session of x started at 100
    // beats one of y started at 200 under the same host.
    int rank = same_project ? 1 : 0;
    if (rank > best_rank || (rank == best_rank && s.started >= best->started)) {
      best_rank = rank;
      best = std::move(s);
    }
  }
  if (best) return best->vesk_id;
  if (of_project == 1) return project_one->vesk_id;
  return std::nullopt;
}

std::optional<std::string> session_agent_id() {
  static std::mutex m;
  static std::optional<std::string> found;
  // Held during the whole lookup, so concurrent callers wait and then reuse the id found.
  std::lock_guard<std::mutex> lock(m);
  if (found) return found;
  auto project = platform::env_var("CLAUDE_PROJECT_DIR");
  found = session_id_for(home_path(), host_process_pid(), project ? path_text(platform::path_from_utf8(*project)) : "");
  return found;
}

}  // namespace vesk

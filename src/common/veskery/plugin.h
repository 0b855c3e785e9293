// Lookup of the listener executable installed as the agent host's plugin, in
// <profile>/.claude/plugins/installed_plugins.json (read only).
#pragma once

#include <filesystem>
#include <optional>

namespace vesk {

namespace fs = std::filesystem;

std::optional<fs::path> installed_listener_exe();
// Equal as paths, or equal after canonical resolution (both must exist).
bool same_executable(const fs::path& a, const fs::path& b);
// The installed executable when it exists and is not the running program.
std::optional<fs::path> handoff_target();

}  // namespace vesk

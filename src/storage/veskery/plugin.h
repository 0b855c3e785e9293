// Lookup of the listener executable installed as the agent host's plugin, in
// <profile>/.claude/plugins/installed_plugins.json (read only).
#pragma once

#include <filesystem>
#include <optional>

namespace vesk {

namespace fs = std::filesystem;

// <profile>/.claude/plugins/installed_plugins.json, or none when no profile
// directory is set (an empty or relative value counts as unset). A running
// listener finds it once and reads it on every wake.
std::optional<fs::path> plugin_registry_file();
std::optional<fs::path> installed_listener_exe(const std::optional<fs::path>& registry = plugin_registry_file());
// Equal as paths, or equal after canonical resolution (both must exist).
bool same_executable(const fs::path& a, const fs::path& b);
// The installed executable when it exists and is not the running program.
std::optional<fs::path> handoff_target(const std::optional<fs::path>& registry = plugin_registry_file());

}  // namespace vesk

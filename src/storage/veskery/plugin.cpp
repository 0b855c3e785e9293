#include "storage/veskery/plugin.h"

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/fs.h"

namespace vesk {

namespace {

// USERPROFILE, else HOME. An empty or relative value counts as unset: a
// relative path would be resolved against the current directory, where a
// cloned repository may bring a plugin registry and a program of its own.
std::optional<fs::path> profile_dir() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    auto value = platform::env_var(name);
    if (!value || value->empty()) continue;
    fs::path dir = platform::path_from_utf8(*value);
    if (dir.is_absolute()) return dir;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> plugin_registry_file() {
  auto profile = profile_dir();
  if (!profile) return std::nullopt;
  return *profile / ".claude" / "plugins" / "installed_plugins.json";
}

std::optional<fs::path> installed_listener_exe(const std::optional<fs::path>& registry) {
  // Most wakes find no registry: one stat, without building a read error.
  if (!registry || !platform::exists(*registry)) return std::nullopt;
  auto text = platform::read_file(*registry);
  if (!text) return std::nullopt;
  nlohmann::json root = nlohmann::json::parse(*text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  auto plugins = root.find("plugins");
  if (plugins == root.end() || !plugins->is_object()) return std::nullopt;
  auto entries = plugins->find("trov@plovek");
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const auto& first = (*entries)[0];
  if (!first.is_object()) return std::nullopt;
  auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  fs::path dir = platform::path_from_utf8(install->get<std::string>());
  if (!dir.is_absolute()) return std::nullopt;  // never relative to the current directory
  fs::path exe = dir / platform::listener_exe_name();
  if (!platform::exists(exe)) return std::nullopt;
  return exe;
}

bool same_executable(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  auto ca = platform::canonical(a);
  auto cb = platform::canonical(b);
  return ca && cb && *ca == *cb;
}

std::optional<fs::path> handoff_target(const std::optional<fs::path>& registry) {
  auto installed = installed_listener_exe(registry);
  if (!installed) return std::nullopt;
  auto self = platform::running_executable();
  if (!self || same_executable(*installed, *self)) return std::nullopt;
  return installed;
}

}  // namespace vesk

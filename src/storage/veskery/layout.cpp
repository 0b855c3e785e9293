/*
 * Finds the home directory from the environment and derives the paths of the store from it. Some
 * functions only compute a path, while those that go through ensure_dir also create the home,
 * veskery or pulse directory. Ids become path components, so they are checked before being joined,
 * and before any directory is created on their behalf.
 */
#include "storage/veskery/layout.h"

#include <optional>

#include "foundation/fatal.h"
#include "foundation/text.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace vesk {

namespace {

fs::path ensure_dir(fs::path p, const char* fatal_message) {
  if (platform::exists(p)) return p;
  if (auto s = platform::create_dirs(p); !s) throw Fatal(fatal_message, path_text(p) + ": " + s.error().text);
  return p;
}

std::optional<std::string> trov_home_var() {
  auto trov = platform::env_var("TROV_HOME");
  // An empty TROV_HOME counts as unset, so home_path goes on to the platform's fallback.
  if (trov && !trov->empty()) return trov;
  return std::nullopt;
}

}  // namespace

bool home_from_trov_home() { return trov_home_var().has_value(); }

fs::path home_path() {
  if (auto trov = trov_home_var()) return platform::path_from_utf8(*trov);
  auto fallback = platform::fallback_home_dir();
  if (!fallback) throw Fatal(platform::fallback_home_missing());
  return platform::path_from_utf8(*fallback);
}

fs::path veskery_path() { return home_path() / "veskery"; }

fs::path pulse_path_in(const fs::path& home, std::string_view id) {
  require_plain_id(id);
  return home / "pulses" / platform::path_from_utf8(std::string(id) + ".json");
}

fs::path home_dir() {
  // The message depends on where the home came from, so that a bad TROV_HOME is named as the
  // cause.
  return ensure_dir(home_path(), home_from_trov_home() ? "Failed to create TROV_HOME directory"
                                                       : "Failed to create trov home directory");
}

fs::path veskery_dir() { return ensure_dir(home_dir() / "veskery", "Failed to create veskery directory"); }

fs::path pulse_dir() { return ensure_dir(home_dir() / "pulses", "Failed to create pulse directory"); }

fs::path perch_in(const fs::path& veskery, std::string_view id) {
  require_plain_id(id);
  return veskery / platform::path_from_utf8(id);
}

fs::path perch_dir(std::string_view id) {
  // perch_in checks the id too, but its argument veskery_dir() runs first and creates directories;
  // checking here makes a refused id leave nothing behind.
  require_plain_id(id);
  return perch_in(veskery_dir(), id);
}

fs::path info_path(std::string_view id) { return perch_dir(id) / kInfoFile; }
fs::path idle_marker_path(std::string_view id) { return perch_dir(id) / kIdleMarkerFile; }

PerchPaths perch_paths(std::string_view id) {
  require_plain_id(id);
  // The perch entries below derive from this one value, so they agree on the veskery directory.
  const fs::path veskery = veskery_dir();
  PerchPaths p;
  p.id = std::string(id);
  p.veskery = veskery;
  p.dir = perch_in(veskery, id);
  p.ready = p.dir / kReadyFile;
  p.info = p.dir / kInfoFile;
  p.status = p.dir / kStatusFile;
  p.stop = p.dir / kStopFile;
  p.idle_marker = p.dir / kIdleMarkerFile;
  p.has_messages = p.dir / kHasMessagesFile;
  p.inbox = p.dir / kInboxDir;
  p.spool = p.dir / kSpoolFile;
  p.lock = p.dir / kPerchLockFile;
  p.pulse = pulse_path(id);
  return p;
}

fs::path pulse_path(std::string_view id) {
  require_plain_id(id);
  return pulse_dir() / platform::path_from_utf8(std::string(id) + ".json");
}

fs::path registry_path(const fs::path& veskery) { return veskery / ".registry"; }

std::string path_text(const fs::path& p) {
  // The order matters: invalid bytes are repaired first, then backslashes are turned, and only
  // then can the prefix be recognised. The path \\?\C:\a becomes //?/C:/a and finally C:/a.
  std::string text = replace_all(repair_utf8(platform::path_to_utf8(p)), "\\", "/");
  if (starts_with(text, "//?/")) text.erase(0, 4);
  return text;
}

}  // namespace vesk

/*
 * Reads and changes the process environment and derives the default data directory from it.
 * env_var and host_name give none for text that is not valid UTF-8, while environment() passes the
 * raw bytes on. The setters alter the same array the readers walk, so they must not run while
 * another thread reads it.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "foundation/text.h"
#include "platform/env.h"

extern char** environ;

namespace vesk::platform {

std::optional<std::string> env_var(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

Status set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Error{std::strerror(errno)};
  return {};
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::string> host_name() {
  char buf[256] = {};
  // The last byte is held back and stays zero, because a name cut short may come without a
  // terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0' || !valid_utf8(buf)) return std::nullopt;
  return std::string(buf);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first "=", so "A=b=c" gives "A" and "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace vesk::platform

namespace vesk::platform {

// An empty or relative XDG_DATA_HOME is passed over in favour of HOME; "/data" gives "/data/trov".
std::optional<std::string> fallback_home_dir() {
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return *xdg + "/trov";
  if (auto home = env_var("HOME"); home && !home->empty()) return *home + "/.local/share/trov";
  return std::nullopt;
}

const char* fallback_home_missing() { return "HOME must be set"; }

}  // namespace vesk::platform

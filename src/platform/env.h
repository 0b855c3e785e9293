// Process environment. POSIX: environ; Windows: GetEnvironmentVariableW.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/result.h"

namespace vesk::platform {

// The variable's value when it is set and valid Unicode (UTF-8 here), else none.
std::optional<std::string> env_var(const std::string& name);
Status set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
// The whole environment as (name, value) pairs in the order the system keeps them.
std::vector<std::pair<std::string, std::string>> environment();
// This machine's name (POSIX: gethostname; Windows: GetComputerNameExW,
// the DNS host name), or none when it cannot be read or is not UTF-8.
std::optional<std::string> host_name();

}  // namespace vesk::platform

namespace vesk::platform {

// Where the home lives when TROV_HOME is unusable. POSIX: $XDG_DATA_HOME/trov
// when set and absolute, else $HOME/.local/share/trov. Windows: LOCALAPPDATA
// joined with "trov", then USERPROFILE (as written) joined with AppData, Local, trov.
// None when neither is available; fallback_home_missing() is the fatal text then.
std::optional<std::string> fallback_home_dir();
const char* fallback_home_missing();

}  // namespace vesk::platform

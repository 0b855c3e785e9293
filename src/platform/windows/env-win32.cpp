/*
 * Reads, sets, removes and lists this process's environment variables, and finds the host name and
 * a fallback home directory. Callers see UTF-8 while the system is asked in UTF-16. Single lookups
 * report text that is not valid UTF-16 as nullopt, whereas the full listing keeps such entries
 * with replacement characters.
 */
#include <cwchar>

#include "platform/env.h"
#include "platform/windows/win32.h"

namespace vesk::platform {

using win32::narrow_strict;
using win32::widen;

std::optional<std::string> env_var(const std::string& name) {
  std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  while (true) {
    // An empty value returns 0 like a missing one; only the error code tells them apart.
    ::SetLastError(0);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success the count leaves out the terminating null; when the buffer is too small it
    // includes it. A value of 300 characters first returns 301, the buffer grows to 301, and the
    // next call returns 300. The loop also covers a value that grows between two calls.
    if (n < value.size()) {
      value.resize(n);
      return narrow_strict(value);
    }
    value.resize(n);
  }
}

Status set_env(const std::string& name, const std::string& value) {
  if (!::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) return win32::last_error();
  return {};
}

void unset_env(const std::string& name) { ::SetEnvironmentVariableW(widen(name).c_str(), nullptr); }

std::optional<std::string> host_name() {
  wchar_t buf[256] = {};
  // Goes in as the buffer's capacity and comes back as the length without the terminating null.
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n) || n == 0) return std::nullopt;
  return win32::narrow_strict(std::wstring_view(buf, n));
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  // The block is a run of null-terminated strings closed by an empty one, so each step skips one
  // string and its null.
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    std::wstring_view entry(e);
    // Entries such as "=C:=C:\dir" hold the per-drive current directories.
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos || entry.front() == L'=') continue;
    // Only the first "=" after the name separates: "A=b=c" gives "A" and "b=c".
    out.emplace_back(win32::narrow(entry.substr(0, eq)), win32::narrow(entry.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::optional<std::string> fallback_home_dir() {
  // An empty LOCALAPPDATA counts as unset and falls through to USERPROFILE.
  if (auto local = env_var("LOCALAPPDATA"); local && !local->empty()) return *local + "\\trov";
  // USERPROFILE is used as written, even empty (then the home is relative).
  if (auto profile = env_var("USERPROFILE")) {
    if (profile->empty()) return std::string("AppData\\Local\\trov");
    return *profile + "\\AppData\\Local\\trov";
  }
  return std::nullopt;
}

const char* fallback_home_missing() { return "LOCALAPPDATA or USERPROFILE must be set on Windows"; }

}  // namespace vesk::platform

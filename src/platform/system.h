// Which operating system this build is for, for the few texts and checks
// that differ by platform (program names, tests of behaviour one platform lacks).
#pragma once

namespace vesk::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr bool kWindows = false;
inline constexpr const char* kExeSuffix = "";
#endif

// True when this Windows program runs under Wine (ntdll exports
// wine_get_version there, looked up with GetProcAddress); always false on POSIX.
// Wine differs from Windows in what it can report; tests that depend on
// such a report say so and skip themselves there.
bool running_under_wine();

}  // namespace vesk::platform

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

}  // namespace vesk::platform

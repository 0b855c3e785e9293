// The hand-over child: the installed listener started with only the standard
// streams inherited, and waited for. The process start itself is the
// operating-system layer's spawn_and_wait; the Windows command line and
// environment block are built here as plain functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/result.h"
#include "platform/process.h"

namespace vesk {

// '"program" "arg1" "arg2"' in UTF-16 with a terminating NUL. Nothing inside
// the quotes is escaped (arguments never hold '"' nor end with '\').
std::u16string build_command_line(std::string_view program, const std::vector<std::string>& args);
// "name=value" NUL per pair, one more NUL after the last; none for no pairs.
std::optional<std::u16string> build_environment_block(const platform::EnvPairs& pairs);
// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string to_utf16(std::string_view s);

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const platform::EnvPairs& env);

}  // namespace vesk

// The pieces of a Windows process start that are plain text: the command
// line and the environment block CreateProcessW takes. Built on every
// platform so they are tested everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace vesk::platform {

// '"program" "arg1" "arg2"' in UTF-16 with a terminating NUL. Arguments are
// escaped as the C runtime reads them back (\" for a quote, backslashes before
// a quote doubled); an argument without quotes or trailing backslashes is
// written as it is.
std::u16string build_command_line(std::string_view program, const std::vector<std::string>& args);
// "name=value" NUL per pair, one more NUL after the last; none for no pairs.
std::optional<std::u16string> build_environment_block(const EnvPairs& pairs);
// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string to_utf16(std::string_view s);

}  // namespace vesk::platform

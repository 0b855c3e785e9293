// The hand-over child: the installed listener started with only the standard
// streams inherited, and waited for. The process start itself is the
// operating-system layer's spawn_and_wait.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "platform/process.h"

namespace vesk {

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const platform::EnvPairs& env);

}  // namespace vesk

// The help texts of the command line: the overview (`vesk --help`, `vesk
// help`) and one page per command (`vesk help CMD`, `vesk CMD --help`).
// The man page docs/vesk.1 says the same in roff.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct CommandInfo {
  std::string_view name;
  std::string_view summary;  // one line in the overview
  std::string_view help;     // the command's page, without the common footer
};

const std::vector<CommandInfo>& commands();
const CommandInfo* find_command(std::string_view name);

std::string overview_help();
std::string command_help(const CommandInfo& c);
// Two lines for standard error after a usage error.
std::string usage_hint(std::string_view command);

}  // namespace vesk

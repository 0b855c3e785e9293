#include "platform/program.h"

namespace vesk::platform {

void init_standard_streams() {}

std::vector<std::string> program_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace vesk::platform

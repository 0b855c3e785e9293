/*
 * Fills in program start-up for POSIX, where streams and arguments are used unchanged.
 */
#include "platform/program.h"
#include "platform/system.h"

namespace vesk::platform {

void init_standard_streams() {}

bool running_under_wine() { return false; }

std::vector<std::string> program_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace vesk::platform

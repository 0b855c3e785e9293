// Program start-up. POSIX: nothing to do; Windows: _setmode(_O_BINARY) on the
// standard streams and the arguments from GetCommandLineW.
#pragma once

#include <string>
#include <vector>

namespace vesk::platform {

// Puts standard input, output and error in binary mode, so "\n" is written
// as one byte on every platform.
void init_standard_streams();
// The program's arguments (argv[0] included) as UTF-8 text.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace vesk::platform

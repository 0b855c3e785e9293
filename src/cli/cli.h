// The vesk command line: the listener and its tools.
#pragma once

namespace vesk {

inline constexpr int kExitUsage = 64;
inline constexpr int kExitFatal = 70;

// Parses and runs one command; returns the process exit status.
int run_cli(int argc, char** argv);

}  // namespace vesk

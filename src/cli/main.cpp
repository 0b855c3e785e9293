/*
 * Prepares the standard streams, then gives run_cli a writable, null-terminated argv rebuilt from
 * the platform's argument list; args owns the text and must outlive the pointers.
 */
#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/program.h"

int main(int argc, char** argv) {
  vesk::platform::init_standard_streams();
  std::vector<std::string> args = vesk::platform::program_arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  return vesk::run_cli(static_cast<int>(args.size()), pointers.data());
}

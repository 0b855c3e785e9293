/*
 * Passes the process arguments to vesk::run_cli and returns its result as the exit status.
 */
#include "vesk/cli/cli.h"

int main(int argc, char** argv) { return vesk::run_cli(argc, argv); }

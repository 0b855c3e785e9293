// `vesk mcp`: the MCP server on the process's standard streams. Only
// protocol messages go to standard output, one per line; diagnostics go to
// standard error.
#pragma once

#include <string>

namespace vesk::mcp {

// Serves until standard input ends; 0 then, 1 when standard output can no
// longer be written (the host is gone).
int run_server(const std::string& id);

}  // namespace vesk::mcp

// `vesk mcp`: the MCP server on the process's standard streams. Only
// protocol messages go to standard output, one per line; diagnostics go to
// standard error.
//
// Standard input is read all the time, on a thread of its own, so the
// server sees a ping or a cancellation while calls run. Each tools/call runs
// on a thread of its own; every other request is answered at once. Each
// response and notification is one line, written whole under one lock,
// in whatever order the calls end.
#pragma once

#include <string>

namespace vesk::mcp {

// Serves until standard input ends, then cancels the calls that wait and
// lets the others finish: 0 then, 1 when standard output can no longer be
// written (the host is gone).
int run_server(const std::string& id);

}  // namespace vesk::mcp

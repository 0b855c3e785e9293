// `vesk mcp`: the MCP server on the process's standard streams. Only
// protocol messages go to standard output, one per line; diagnostics go to
// standard error.
//
// Standard input is read all the time, on a thread of its own, so the
// server sees a ping or a cancellation while calls run. A line is at most
// kMaxLineBytes (protocol.h); a longer one, or one that does not parse, is
// answered with an error and the server goes on. A read_messages call runs
// on a thread of its own (at most 64 at once); the other tools/call requests
// are queued for a few worker threads and never refused; every other request
// is answered at once. Each response and notification is one line, written
// whole under one lock, in whatever order the calls end.
#pragma once

#include <string>

namespace vesk::mcp {

// Serves until standard input ends, then cancels the calls that wait and
// lets the others finish: 0 then, 1 when standard output can no longer be
// written (the host is gone).
int run_server(const std::string& id);

}  // namespace vesk::mcp

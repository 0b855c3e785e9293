#include "vesk/mcp/server.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "vesk/mcp/protocol.h"

namespace vesk::mcp {

namespace {

bool write_line(const std::string& line) {
  std::string bytes = line + "\n";
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
}

}  // namespace

int run_server(const std::string& id) {
  Session session(id);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto reply = session.handle_line(line);
    if (!reply) continue;
    if (!write_line(reply->line)) {
      fmt::print(stderr, "vesk mcp: standard output cannot be written; the host is gone\n");
      return 1;
    }
    // Only now is the answer the host's: what it hands over becomes taken.
    if (reply->after_write) reply->after_write();
  }
  return 0;
}

}  // namespace vesk::mcp

// Whether a listener of an id is running, asked from outside it (the command
// line, the MCP server). Reads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

namespace fs = std::filesystem;

// The process of the running listener of an id: the registered pid, else the
// pid its info file names (a listener between start-up and registration).
std::optional<uint32_t> live_listener_pid(const fs::path& veskery, const std::string& id);
// The id has a registry row whose process is alive.
bool registered_and_alive(const std::string& id, const fs::path& veskery);

}  // namespace vesk

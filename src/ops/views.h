// The read-only views: aligned tables for people, one JSON document for
// scripts. They create no file or directory; a missing store reads as empty.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alarms/pulse.h"
#include "foundation/result.h"

namespace vesk {

int show_alarms(const std::string& id, bool json);
int show_agents(bool json);
int show_spool(const std::string& id, bool json, bool count);

// The documents of `vesk alarms --json` and `vesk agents --json`, shared
// with the MCP server's tools.
nlohmann::ordered_json alarms_json(const std::vector<AlarmEntry>& entries);
struct AgentsJson {
  nlohmann::ordered_json rows;                // the local agents, then those of other nodes
  std::optional<std::string> remote_problem;  // the other nodes could not be asked
};
// An error when the registry cannot be read.
Result<AgentsJson> agents_json();

}  // namespace vesk

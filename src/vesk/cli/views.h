// The read-only views: aligned tables for people, one JSON document for
// scripts. They create no file or directory; a missing store reads as empty.
#pragma once

#include <string>

namespace vesk {

int show_alarms(const std::string& id, bool json);
int show_agents(bool json);
int show_spool(const std::string& id, bool json, bool count);

}  // namespace vesk

// The info record a listener keeps in <perch>/info.json: who it is, how it
// started, its pid or "BUSY", its state and the projects it served.
// On disk: one compact JSON object, keys in the field order below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/result.h"
#include "platform/process.h"

namespace vesk {

// The order matters to readers that store the state as a small integer.
enum class ListenerState { listener, capsule, live, psyche, spine, touch, working };
const char* state_name(ListenerState s);
std::optional<ListenerState> parse_state(std::string_view name);

// A process id, or a text such as "BUSY" when no listener vouches for the perch.
struct PidValue {
  std::variant<uint32_t, std::string> value;
  bool is_number() const { return value.index() == 0; }
  uint32_t number() const { return std::get<0>(value); }
  const std::string& text() const { return std::get<1>(value); }
  bool operator==(const PidValue&) const = default;
};

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;
  std::string first_seen;
  std::string last_seen;
  bool operator==(const ProjectHistoryEntry&) const = default;
};

struct InfoJson {
  std::string vesk_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  ListenerState state = ListenerState::listener;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;
  bool operator==(const InfoJson&) const = default;
};

// Compact JSON: no white space, optional fields left out when absent, an
// empty history left out. Fails only for text that is not valid UTF-8.
Result<std::string> serialize_info(const InfoJson& info);
// Strict: one object; duplicate keys, missing required fields, unknown state
// names and a pid that is neither u32 nor text are errors. Unknown keys are ignored.
Result<InfoJson> parse_info(std::string_view text);

// "%Y-%m-%d %H:%M:%S" in local time and a zone label: "PDT" at UTC-7, "PST"
// at UTC-8, "PT" for every other offset.
std::string local_timestamp();
// The same for a time in seconds since the epoch ("" when the system cannot
// show it as a local time).
std::string local_timestamp(int64_t epoch);
std::string format_local_timestamp(const std::tm& tm, long utc_offset_secs);
// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string utc_timestamp();
// "<nanoseconds since the epoch>-<pid>"; Fatal when the clock is before the epoch.
std::string new_session_id();

// The agent host process above this one: the nearest of at most 10 ancestors
// whose image name starts with "claude" (any case), else the direct parent.
std::optional<uint32_t> find_host_pid();
std::optional<uint32_t> find_host_pid_in(const std::map<uint32_t, platform::ProcessEntry>& table,
                                         uint32_t start_pid);

}  // namespace vesk

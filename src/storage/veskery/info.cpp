/*
 * Turns the info record into compact JSON text and back, and holds helpers for timestamps, session
 * ids and the search for a host process. Reading goes from parse_info through parse_strict to
 * small typed field readers, which throw on the first bad field; parse_info catches that and
 * returns an Error, so no parse exception reaches its caller. Writing builds an insertion-ordered
 * object, so the order of the assignments in serialize_info is the key order on disk.
 */
#include "storage/veskery/info.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/clock.h"
#include "foundation/fatal.h"
#include "platform/clock.h"

namespace vesk {

using ojson = nlohmann::ordered_json;

namespace {

// Indexed by the numeric value of ListenerState, so the order must match the enum. A new state
// needs an entry here and a larger loop bound in parse_state.
constexpr const char* kStateNames[] = {"listener", "capsule", "live", "psyche", "spine", "touch", "working"};

// Carries a message from the field readers to parse_info. It doesn't derive from std::exception,
// so it needs a catch clause of its own.
struct ParseError {
  std::string text;
};

// Strict JSON parse: a key repeated within one object is an error.
ojson parse_strict(std::string_view text) {
  // One set of seen keys per open object, innermost last. {"a":1,"b":{"a":2}} passes because the
  // inner "a" goes into a fresh set; {"a":1,"a":2} fails.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto cb = [&](int, ojson::parse_event_t ev, ojson& parsed) {
    switch (ev) {
      case ojson::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case ojson::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case ojson::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // Returning true keeps every value. The callback only notes the first duplicate, and the throw
    // waits until parsing ends, so a syntax error is reported ahead of a duplicate.
    return true;
  };
  ojson j = ojson::parse(text.begin(), text.end(), cb);
  if (!duplicate.empty()) throw ParseError{fmt::format("duplicate field `{}`", duplicate)};
  return j;
}

// The reference points into obj and lives no longer than it. A key holding null counts as present
// here; the caller's type check then rejects it.
const ojson& required(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ParseError{fmt::format("missing field `{}`", key)};
  return *it;
}

std::string required_string(const ojson& obj, const char* key) {
  const ojson& v = required(obj, key);
  if (!v.is_string()) throw ParseError{fmt::format("invalid type for field `{}`: expected a string", key)};
  return v.get<std::string>();
}

// Null reads the same as an absent key, but any other non-string value is still an error.
std::optional<std::string> optional_string(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ParseError{fmt::format("invalid type for field `{}`: expected a string", key)};
  return it->get<std::string>();
}

// Range check without wrapping: 4294967295 is accepted, while 4294967296, -1 and 12.0 give
// nullopt.
std::optional<uint32_t> as_u32(const ojson& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0 && n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

// A number outside the u32 range falls through to the error, as it is not a string either. The
// string "123" stays text and is not converted.
PidValue parse_pid(const ojson& v) {
  if (auto n = as_u32(v)) return PidValue{*n};
  if (v.is_string()) return PidValue{v.get<std::string>()};
  throw ParseError{"data did not match any variant of untagged enum PidValue"};
}

ProjectHistoryEntry parse_entry(const ojson& v) {
  if (!v.is_object()) throw ParseError{"invalid type: expected a project history entry"};
  // Positional, so the order must follow the fields of ProjectHistoryEntry.
  return {required_string(v, "name"), required_string(v, "branch"), required_string(v, "first_seen"),
          required_string(v, "last_seen")};
}

}  // namespace

const char* state_name(ListenerState s) { return kStateNames[static_cast<int>(s)]; }

std::optional<ListenerState> parse_state(std::string_view name) {
  for (int i = 0; i < 7; ++i)
    if (name == kStateNames[i]) return static_cast<ListenerState>(i);
  return std::nullopt;
}

Result<std::string> serialize_info(const InfoJson& info) {
  ojson j = ojson::object();
  j["vesk_id"] = info.vesk_id;
  j["started"] = info.started;
  j["mode"] = info.mode;
  if (info.pid.is_number())
    j["pid"] = info.pid.number();
  else
    j["pid"] = info.pid.text();
  j["session_id"] = info.session_id;
  j["state"] = state_name(info.state);
  if (info.parent_pid) j["parent_pid"] = *info.parent_pid;
  if (info.parent_id) j["parent_id"] = *info.parent_id;
  if (info.agent_id) j["agent_id"] = *info.agent_id;
  if (info.cwd) j["cwd"] = *info.cwd;
  if (!info.project_history.empty()) {
    ojson arr = ojson::array();
    for (const auto& e : info.project_history)
      arr.push_back({{"name", e.name}, {"branch", e.branch}, {"first_seen", e.first_seen}, {"last_seen", e.last_seen}});
    j["project_history"] = std::move(arr);
  }
  // dump throws on a string that is not valid UTF-8; the catch turns that into an Error.
  try {
    return j.dump();
  } catch (const ojson::exception& e) {
    return Error{e.what()};
  }
}

Result<InfoJson> parse_info(std::string_view text) {
  try {
    ojson j = parse_strict(text);
    if (!j.is_object()) return Error{"invalid type: expected an info record object"};
    InfoJson info;
    info.vesk_id = required_string(j, "vesk_id");
    info.started = required_string(j, "started");
    info.mode = required_string(j, "mode");
    info.pid = parse_pid(required(j, "pid"));
    info.session_id = required_string(j, "session_id");
    std::string state = required_string(j, "state");
    auto st = parse_state(state);
    if (!st) return Error{fmt::format("unknown variant `{}`", state)};
    info.state = *st;
    if (auto it = j.find("parent_pid"); it != j.end() && !it->is_null()) {
      // An empty result here means a bad value, since absent and null were ruled out above.
      // Without the check, a negative pid would pass as no parent.
      info.parent_pid = as_u32(*it);
      if (!info.parent_pid) return Error{"invalid value for field `parent_pid`"};
    }
    info.parent_id = optional_string(j, "parent_id");
    info.agent_id = optional_string(j, "agent_id");
    info.cwd = optional_string(j, "cwd");
    if (auto it = j.find("project_history"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Error{"invalid type for field `project_history`"};
      for (const auto& e : *it) info.project_history.push_back(parse_entry(e));
    }
    return info;
  } catch (const ParseError& e) {
    return Error{e.text};
  } catch (const ojson::exception& e) {
    return Error{e.what()};
  }
}

std::string format_local_timestamp(const std::tm& tm, long utc_offset_secs) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // Chosen by offset alone: -7 * 3600 = -25200 and -8 * 3600 = -28800.
  const char* label = utc_offset_secs == -25200 ? "PDT" : utc_offset_secs == -28800 ? "PST" : "PT";
  return fmt::format("{} {}", std::string_view(buf, n), label);
}

std::string local_timestamp() { return local_timestamp(now_secs()); }

std::string local_timestamp(int64_t epoch) {
  auto lt = platform::local_time(epoch);
  if (!lt) return "";
  return format_local_timestamp(lt->tm, lt->utc_offset_secs);
}

std::string utc_timestamp() {
  auto tm = platform::utc_time(now_secs());
  if (!tm) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &*tm);
  return std::string(buf, n);
}

// The pid separates processes that read the same nanosecond; within one process, ids differ only
// if the clock reading does.
std::string new_session_id() {
  auto nanos = unix_nanos();
  if (!nanos) throw Fatal("System clock before UNIX epoch", "time is before the epoch");
  return fmt::format("{}-{}", u128_text(*nanos), platform::current_pid());
}

// Walks up the parent links, testing each parent's name but not that of start_pid. With 10 -> 9 ->
// 8 and 8 named "Claude.exe", a start at 10 notes 9 as the fallback, then returns 8. If start_pid
// is not in the table or its parent is 0, the result is empty.
std::optional<uint32_t> find_host_pid_in(const std::map<uint32_t, platform::ProcessEntry>& table,
                                         uint32_t start_pid) {
  std::set<uint32_t> visited;
  std::optional<uint32_t> first_parent;
  uint32_t current = start_pid;
  for (int step = 1;; ++step) {
    // Stops on a cycle in the parent links.
    if (!visited.insert(current).second) break;
    auto it = table.find(current);
    if (it == table.end()) break;
    uint32_t parent = it->second.parent_pid;
    if (parent == 0) break;
    if (!first_parent) first_parent = parent;
    if (auto p = table.find(parent); p != table.end()) {
      std::string name = p->second.image_name;
      // The cast to unsigned char matters: tolower is undefined for negative char values other
      // than EOF.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name.size() >= 6 && name.compare(0, 6, "claude") == 0) return parent;
    }
    current = parent;
    // Tested after the parent's name, so the tenth ancestor is still examined.
    if (step >= 10) break;
  }
  return first_parent;
}

std::optional<uint32_t> find_host_pid() {
  auto table = platform::process_table();
  if (!table) return std::nullopt;
  return find_host_pid_in(*table, platform::current_pid());
}

}  // namespace vesk

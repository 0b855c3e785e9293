// The pulse file <home>/pulses/<id>.json: a JSON array of alarms, written
// pretty with two-space indentation and no final newline ("[]" when empty):
//   [
//     {
//       "epoch": 1700000000,
//       "message": "...",
//       "purpose": "..."      <- only from the alarm writer, never read
//     }
//   ]
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

namespace fs = std::filesystem;

struct AlarmEntry {
  int64_t epoch = 0;  // seconds since the Unix epoch
  std::string message;
  bool operator==(const AlarmEntry&) const = default;
};

// Appends {"epoch","message","purpose"} to the listener's pulse file; keeps
// every element already there. Reports nothing.
void schedule_alarm(std::string_view id, int64_t epoch, std::string_view message);
// Replaces the file at path by the entries ("epoch" and "message" only).
void save_pulse_file(const fs::path& path, const std::vector<AlarmEntry>& entries);
// Writes tmp, renames it over path, then flushes path; failures stop silently.
void replace_file_atomically(const fs::path& path, const fs::path& tmp, std::string_view text);

// The file's array as parsed, or an empty array for a missing, unreadable,
// invalid UTF-8 or non-array file.
nlohmann::ordered_json read_pulse_array(const fs::path& path);
// The qualifying elements: objects with an integer "epoch" in the signed
// 64-bit range and a string "message".
std::vector<AlarmEntry> alarm_entries(const nlohmann::ordered_json& array);
std::string serialize_pulse(const nlohmann::ordered_json& array);

}  // namespace vesk

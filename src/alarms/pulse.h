// The pulse file <home>/pulses/<id>.json: a JSON array of alarms, written
// pretty with two-space indentation and no final newline ("[]" when empty):
//   [
//     {
//       "epoch": 1700000000,
//       "message": "...",
//       "purpose": "...",     <- only from the alarm writer, never read
//       "key": "9f0c...e1"    <- 32 hex digits, unique per alarm
//     }
//   ]
// The key makes firing idempotent: the listener stores it with the fired
// message and never stores a key twice (see ARCHITECTURE.md).
//
// Every read-modify-write of the file holds the exclusive lock of its sibling
// <id>.json.lock for its whole duration; readers that only read need no lock,
// because the file is only ever replaced by rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "platform/fs.h"

namespace vesk {

namespace fs = std::filesystem;

struct AlarmEntry {
  int64_t epoch = 0;  // seconds since the Unix epoch
  std::string message;
  bool operator==(const AlarmEntry&) const = default;
};

// Appends {"epoch","message","purpose","key"} to the listener's pulse file
// under its lock, keeping every element already there. Fails, leaving the
// file untouched, when the file cannot be locked, read or parsed, or the new
// content could not be put in its place.
Status schedule_alarm(std::string_view id, int64_t epoch, std::string_view message);
// Removes, under the lock, every alarm of the id at that epoch (and with that
// message, when one is given); returns how many were removed. A file that
// cannot be parsed is refused, as by schedule_alarm.
Result<size_t> cancel_alarms(std::string_view id, int64_t epoch, std::optional<std::string_view> message);

// Waits for the exclusive lock of the pulse file at path (path + ".lock").
Result<platform::FileLock> lock_pulse_file(const fs::path& path);
// As lock_pulse_file, but waits at most `bound`: an unheld lock when another
// process still holds it then.
Result<platform::FileLock> lock_pulse_file_within(const fs::path& path, std::chrono::nanoseconds bound);
// Replaces the file by the array in the layout above, through path + ".tmp"
// flushed to disk before the rename. Only under the pulse lock: writers share
// the temporary name.
Status write_pulse_array(const fs::path& path, const nlohmann::ordered_json& array);

// The file's array as parsed; a missing file or one holding only white space
// is an empty array. An unreadable file, invalid UTF-8 or anything but one
// JSON array is an error naming the path and what is wrong.
Result<nlohmann::ordered_json> parse_pulse_file(const fs::path& path);
// The listener's reading: as parse_pulse_file, but any failure is an empty array.
nlohmann::ordered_json read_pulse_array(const fs::path& path);
// The qualifying elements: objects with an integer "epoch" in the signed
// 64-bit range and a string "message".
std::vector<AlarmEntry> alarm_entries(const nlohmann::ordered_json& array);
// The element's alarm when it qualifies.
std::optional<AlarmEntry> alarm_entry(const nlohmann::ordered_json& element);
std::string serialize_pulse(const nlohmann::ordered_json& array);
// A message id (ids.h): 32 lowercase hex digits, time first, 80 random bits.
std::string new_alarm_key();

}  // namespace vesk

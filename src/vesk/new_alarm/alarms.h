// The alarm cache: the pending alarms of the listener's pulse file held in
// memory, reloaded when the file's modification time changes, and fired into
// the listener's own spool as "TIMED PULSE" messages when due.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "vesk/new_alarm/pulse.h"

namespace vesk {

struct AlarmCache {
  std::vector<AlarmEntry> entries;  // in pulse-file order
  std::optional<platform::FileTime> modified;
};

AlarmCache load_pulse_file(const fs::path& path);
// Smallest epoch later than now; due entries do not count.
std::optional<int64_t> next_due_epoch(const std::vector<AlarmEntry>& entries);

struct FireOutcome {
  std::vector<AlarmEntry> remaining;
  size_t fired = 0;
};
// Fires every due entry (epoch <= now) in order; an alarm counts as fired
// whatever its spool write did.
FireOutcome fire_due_alarms(const std::vector<AlarmEntry>& entries, std::string_view id);
// Enqueues "TIMED PULSE (target=<t>; fired=<f>): <message>" from and to the id.
void fire_alarm(const AlarmEntry& entry, std::string_view id);
// Fires what is due and rewrites the pulse file with the rest when anything fired.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view id, const fs::path& pulse_path);

// "%Y-%m-%dT%H:%M:%S%:z" in local time, e.g. 2026-12-14T10:15:00+01:00; an
// epoch the system cannot convert gives "@<epoch>".
std::string local_datetime_text(int64_t epoch);

// What the listener keeps of its pulse file between iterations.
struct PulseWatch {
  fs::path path;
  std::vector<AlarmEntry> cache;
  std::optional<platform::FileTime> mtime;  // the time the cache is known to reflect
};
// Loads the file, fires what is already due, keeps the rest.
PulseWatch startup_scan(std::string_view id);
// Reloads the cache when the file's modification time moved (or it appeared or vanished).
void check_pulse_change(PulseWatch& watch);
// Fires due alarms; after its own rewrite, remembers the new time so it is
// not taken for an outside change.
void drain_step(PulseWatch& watch, std::string_view id);

}  // namespace vesk

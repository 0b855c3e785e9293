// The alarm cache: the pending alarms of the listener's pulse file held in
// memory, reloaded when the file changes, and fired into the listener's own
// spool as "TIMED PULSE" messages when due.
//
// Firing happens under the pulse file's lock, from the file as it is then:
// each due alarm is stored in the spool under its key (a key already there
// is not stored again), and only afterwards are exactly the fired elements
// removed from the file. A kill between the two steps leaves the alarms in
// the file, and the next firing finds their keys in the spool: every alarm
// reaches the spool once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/pulse.h"
#include "base/backoff.h"
#include "console/warnings.h"
#include "platform/fs.h"
#include "storage/spool/spool.h"

namespace vesk {

struct AlarmCache {
  std::vector<AlarmEntry> entries;  // in pulse-file order
  std::optional<platform::FileStamp> stamp;
};

// The listener's reading: a missing, unreadable or malformed file holds no alarms.
AlarmCache load_pulse_file(const fs::path& path);
// Smallest epoch later than now; due entries do not count.
std::optional<int64_t> next_due_epoch(const std::vector<AlarmEntry>& entries);
// How long the loop may wait: `longest`, or less when the start of the
// second `next_epoch` comes sooner. Never negative; exact to the nanosecond
// for near alarms, and an alarm centuries ahead cannot overflow it.
std::chrono::nanoseconds alarm_wait(std::optional<int64_t> next_epoch, std::chrono::system_clock::time_point now,
                                    std::chrono::nanoseconds longest);

// A due alarm before it fires: not a message yet (its text takes the time
// it fires), only the pulse entry and the key its message is stored under.
struct KeyedAlarm {
  AlarmEntry entry;
  std::string key;
};
// Stores "TIMED PULSE (target=<t>; fired=<f>): <message>" (fired_alarm_text,
// message/delivery.h) from and to the id for each alarm under its key, all
// in one spool transaction. True when the spool holds them all afterwards
// (stored now or before); a failure is reported on standard error, one line
// per alarm, and gives false. A listener passes its own spool connection;
// without one a connection is opened for the call.
bool fire_alarms(const std::vector<KeyedAlarm>& alarms, std::string_view id, KeptSpool* spool = nullptr);
// The listener's way to hand fired alarms to an idle host before they are
// stored: it writes a leading run of them and keeps each as delivered under
// its key (KeptSpool::record_written), and returns how many it took. The
// rest are stored as fire_alarms does.
using WriteFiredNow = std::function<size_t(const std::vector<Message>&)>;

// "%Y-%m-%dT%H:%M:%S%:z" in local time, e.g. 2026-12-14T10:15:00+01:00; an
// epoch the system cannot convert gives "@<epoch>".
std::string local_datetime_text(int64_t epoch);

inline constexpr std::chrono::milliseconds kPulseLockWait{50};
// The retries of a firing that failed: 50 ms, then 100 ms doubling to 2 s,
// spread over their upper quarter.
inline constexpr BackoffPolicy kFireRetry{std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                          std::chrono::milliseconds(2000), 0.25};

// What the listener keeps of its pulse file between iterations.
struct PulseWatch {
  fs::path path;
  std::vector<AlarmEntry> cache;
  std::optional<platform::FileStamp> stamp;  // the version the cache is known to reflect
  // Longest wait for the pulse lock when firing; a lock held longer (by a
  // stalled writer) leaves the due alarms for a later drain, so the loop
  // keeps noticing its stops.
  std::chrono::nanoseconds lock_wait = kPulseLockWait;
  // The [FIRE-ERROR] and [FIRE-PANIC] lines: an alarm that keeps failing
  // for the same cause is reported once, not on every wake. Cleared by a
  // whole firing.
  WarningGate reported_error{};
  // The PULSE line: a file that cannot be read or parsed holds no alarms
  // for now; said once per cause, and cleared once the file reads again
  // (or is gone).
  WarningGate unreadable{};
  std::string id{};  // whose alarms they are, for the PULSE line
  // After a firing that failed (the spool cannot store, the pulse lock
  // cannot be taken, the file cannot be rewritten), due alarms are tried
  // again after this back-off, which a whole firing starts over: each try
  // opens the lock file, whose change would wake the listener again.
  Backoff retry{kFireRetry};
  std::optional<std::chrono::steady_clock::time_point> retry_at{};
};
// Loads the pulse file `pulse` of the listener `id` and fires what is already
// due, waiting at most `lock_wait` for the pulse lock.
PulseWatch startup_scan_at(const fs::path& pulse, std::string_view id, KeptSpool* spool,
                           std::chrono::nanoseconds lock_wait);
// The same for the pulse file of `id` under the environment's home.
PulseWatch startup_scan(std::string_view id, KeptSpool* spool = nullptr,
                        std::chrono::nanoseconds lock_wait = kPulseLockWait);
// Reloads the cache when the file was replaced, touched, appeared or
// vanished. A file that cannot be read or parsed leaves the cache empty and
// says so (the PULSE warning, once per cause); its alarms fire once it is
// mended, as the change that mends it is seen.
void check_pulse_change(PulseWatch& watch);
// When the cache holds a due alarm: fires every due alarm of the file under
// its lock (written at once by `write_now` where it can, stored otherwise)
// and removes them from it; the cache and stamp then reflect the file as
// left. An alarm whose spool write fails stays for the next drain.
void drain_due_into_cache(PulseWatch& watch, std::string_view id, KeptSpool* spool = nullptr,
                          const WriteFiredNow& write_now = {});

// Set in the environment of a test's listener, this stops the listener after
// it stored fired alarms and before it rewrites the pulse file: it prints
// "[HALT] ..." on standard error and sleeps, holding the pulse lock, until
// it is killed.
inline constexpr const char* kHaltBeforeRewriteVar = "VESK_TEST_HALT_BEFORE_PULSE_REWRITE";

}  // namespace vesk

/*
 * Moves alarms from a pulse file into the listener's own spool once their time has come, and keeps
 * the in-memory list and the file in step. A PulseWatch carries the state: startup_scan builds it,
 * after which check_pulse_change takes in outside edits and drain_step fires what is due. Both
 * firing paths go through fire_due_alarms, which splits the entries into fired and remaining, and
 * the file is rewritten only when something fired. An entry leaves the list even if its spool
 * write failed, so it is not tried again.
 */
#include "vesk/new_alarm/alarms.h"

#include <fmt/format.h>

#include "common/base/clock.h"
#include "common/spool/spool.h"
#include "common/veskery/layout.h"
#include "platform/clock.h"
#include "vesk/poll/console.h"

namespace vesk {

AlarmCache load_pulse_file(const fs::path& path) {
  AlarmCache cache;
  if (!platform::exists(path)) return cache;
  // The time is read before the content. A write landing between the two pairs an older time with
  // newer entries, so the next check sees a difference and reloads; the other order could miss
  // that write.
  cache.modified = platform::modified_time(path);
  cache.entries = alarm_entries(read_pulse_array(path));
  return cache;
}

std::optional<int64_t> next_due_epoch(const std::vector<AlarmEntry>& entries) {
  int64_t now = now_secs();
  std::optional<int64_t> best;
  // With now at 100 and epochs 90, 100, 130 and 120 the result is 120: the first two are due
  // already, and file order does not matter.
  for (const auto& e : entries)
    if (e.epoch > now && (!best || e.epoch < *best)) best = e.epoch;
  return best;
}

std::string local_datetime_text(int64_t epoch) { return iso_local_time(epoch); }

void fire_alarm(const AlarmEntry& entry, std::string_view id) {
  std::string fired = local_datetime_text(now_secs());
  std::string target = local_datetime_text(entry.epoch);
  if (trace_enabled()) write_stderr(fmt::format("[FIRE] epoch={} target={} message={}\n", entry.epoch, target, entry.message));
  std::string body = fmt::format("TIMED PULSE (target={}; fired={}): {}", target, fired, entry.message);
  try {
    Status s = enqueue_message(id, id, body, veskery_dir());
    if (!s) {
      write_stderr(fmt::format("[FIRE-ERROR] spool write failed for {}: {}\n", id, s.error().text));
      return;
    }
  } catch (...) {
    // A failure that escapes the spool (a fatal clock, a refused id) loses
    // this alarm only; the other due alarms still fire.
    write_stderr(fmt::format("[FIRE-PANIC] {}: {}\n", id, "Any { .. }"));
    return;
  }
  if (trace_enabled()) write_stderr(fmt::format("[FIRE] spooled to {}\n", id));
}

FireOutcome fire_due_alarms(const std::vector<AlarmEntry>& entries, std::string_view id) {
  // One clock reading serves the whole pass, so an alarm that comes due while others are being
  // fired waits for the next pass.
  int64_t now = now_secs();
  FireOutcome out;
  for (const auto& e : entries) {
    if (e.epoch <= now) {
      fire_alarm(e, id);
      ++out.fired;
    } else {
      out.remaining.push_back(e);
    }
  }
  return out;
}

namespace {

// (epoch, "message") with quotes, backslashes and control characters escaped.
std::string render_entries(const std::vector<AlarmEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, \"", entries[i].epoch);
    for (unsigned char c : entries[i].message) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\u{{{:x}}}", c);
          else
            out += static_cast<char>(c);
      }
    }
    out += "\")";
  }
  return out + "]";
}

}  // namespace

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view id, const fs::path& pulse_path) {
  if (trace_enabled()) write_stderr(fmt::format("[DRAIN-DEBUG] called with {} entries\n", cache.size()));
  if (cache.empty()) {
    trace("[DRAIN-DEBUG] cache empty, returning early\n");
    return;
  }
  if (trace_enabled()) write_stderr(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}\n", now_secs(), render_entries(cache)));
  FireOutcome out = fire_due_alarms(cache, id);
  if (trace_enabled())
    write_stderr(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}\n", out.fired, out.remaining.size()));
  if (out.fired > 0) {
    cache = std::move(out.remaining);
    save_pulse_file(pulse_path, cache);
  }
}

PulseWatch startup_scan(std::string_view id) {
  PulseWatch watch;
  watch.path = pulse_path(id);
  AlarmCache loaded = load_pulse_file(watch.path);
  FireOutcome out = fire_due_alarms(loaded.entries, id);
  if (out.fired > 0) save_pulse_file(watch.path, out.remaining);
  watch.cache = std::move(out.remaining);
  watch.mtime = platform::modified_time(watch.path);
  // With no time readable after the scan, the one seen at load stands in; for a file that never
  // existed both are empty.
  if (!watch.mtime) watch.mtime = loaded.modified;
  return watch;
}

void check_pulse_change(PulseWatch& watch) {
  auto current = platform::modified_time(watch.path);
  // Any difference counts, an earlier time included, so a file restored with an old time is
  // reloaded too.
  if (current == watch.mtime) return;
  if (trace_enabled())
    write_stderr(fmt::format("[POLL-DEBUG] mtime changed: {} -> {}\n", render_file_time(watch.mtime),
                             render_file_time(current)));
  AlarmCache loaded = load_pulse_file(watch.path);
  if (trace_enabled()) write_stderr(fmt::format("[POLL-DEBUG] loaded {} entries from pulse file\n", loaded.entries.size()));
  watch.cache = std::move(loaded.entries);
  // The load's own time is preferred because the file may have changed again since current was
  // read.
  watch.mtime = loaded.modified ? loaded.modified : current;
}

void drain_step(PulseWatch& watch, std::string_view id) {
  size_t before = watch.cache.size();
  drain_due_into_cache(watch.cache, id, watch.path);
  // A drain only ever removes entries, so a smaller cache means that something fired and the file
  // was rewritten.
  if (watch.cache.size() < before) watch.mtime = platform::modified_time(watch.path);
}

}  // namespace vesk

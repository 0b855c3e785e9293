#include "alarms/alarms.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/clock.h"
#include "console/console.h"
#include "console/warnings.h"
#include "message/delivery.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"

namespace vesk {

AlarmCache load_pulse_file(const fs::path& path) {
  AlarmCache cache;
  // The stamp is taken first: a replacement between the two reads leaves an
  // older stamp with newer entries, which the next change check reloads.
  cache.stamp = platform::file_stamp(path);
  if (!cache.stamp) return cache;
  cache.entries = alarm_entries(read_pulse_array(path));
  return cache;
}

namespace {

// The watched file's array; an empty one, said once per cause, when it
// cannot be read or parsed.
nlohmann::ordered_json read_watched(PulseWatch& watch) {
  auto array = parse_pulse_file(watch.path);
  if (!array) {
    warn<Warning::pulse_unreadable>(watch.unreadable, watch.id, array.error().text);
    return nlohmann::ordered_json::array();
  }
  watch.unreadable.clear();
  return std::move(*array);
}

// load_pulse_file for the listener's own file.
AlarmCache load_watched(PulseWatch& watch) {
  AlarmCache cache;
  cache.stamp = platform::file_stamp(watch.path);
  if (!cache.stamp) {
    watch.unreadable.clear();
    return cache;
  }
  cache.entries = alarm_entries(read_watched(watch));
  return cache;
}

}  // namespace

std::optional<int64_t> next_due_epoch(const std::vector<AlarmEntry>& entries) {
  int64_t now = now_secs();
  std::optional<int64_t> best;
  for (const auto& e : entries)
    if (e.epoch > now && (!best || e.epoch < *best)) best = e.epoch;
  return best;
}

std::chrono::nanoseconds alarm_wait(std::optional<int64_t> next_epoch, std::chrono::system_clock::time_point now,
                                    std::chrono::nanoseconds longest) {
  using namespace std::chrono;
  longest = std::max(longest, nanoseconds::zero());
  if (!next_epoch) return longest;
  auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
  auto whole = floor<seconds>(since_epoch);
  // Whole seconds first: only an alarm that may come before `longest` ends
  // is turned into nanoseconds, so no product can overflow.
  if (*next_epoch <= whole.count()) return nanoseconds::zero();
  uint64_t ahead = static_cast<uint64_t>(*next_epoch) - static_cast<uint64_t>(whole.count());
  if (ahead > static_cast<uint64_t>(ceil<seconds>(longest).count())) return longest;
  nanoseconds until = seconds(static_cast<int64_t>(ahead)) - (since_epoch - whole);
  return std::min(until, longest);
}

std::string local_datetime_text(int64_t epoch) { return iso_local_time(epoch); }

namespace {

// Prints a firing failure; through the listener's gate, so an alarm that
// cannot fire on every wake is reported once per cause rather than once per
// wake. A single firing without one prints it every time.
template <Warning W, typename... A>
void report_fire_error(WarningGate* reported, const A&... args) {
  WarningGate once;
  warn<W>(reported ? *reported : once, args...);
}

bool store_fired(const std::vector<KeyedAlarm>& alarms, std::vector<Message> messages, std::string_view id,
                 KeptSpool* spool, const WriteFiredNow& write_now, WarningGate* reported = nullptr) {
  try {
    size_t written = write_now ? std::min(write_now(messages), messages.size()) : 0;
    if (trace_enabled())
      for (size_t i = 0; i < written; ++i) write_stderr(fmt::format("[FIRE] spooled to {}\n", id));
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(written));
    if (messages.empty()) return true;
    auto stored = spool ? spool->enqueue_alarms(messages) : enqueue_alarms(id, messages, veskery_dir());
    if (!stored) {
      // Without the listener's gate, one line per alarm.
      for (size_t i = 0; i < (reported ? 1 : messages.size()); ++i)
        report_fire_error<Warning::fire_spool_write>(reported, id, stored.error().text);
      return false;
    }
    if (trace_enabled())
      for (size_t i = 0; i < messages.size(); ++i)
        write_stderr((*stored)[i] ? fmt::format("[FIRE] spooled to {}\n", id)
                                  : fmt::format("[FIRE] already spooled to {} (key {})\n", id,
                                                alarms[written + i].key));
    return true;
  } catch (const std::exception& e) {
    // A failure that escapes the spool (a fatal clock, a refused id) keeps
    // these alarms pending for the next drain.
    report_fire_error<Warning::fire_panic>(reported, id, e.what());
    return false;
  } catch (...) {
    report_fire_error<Warning::fire_panic_unknown>(reported, id);
    return false;
  }
}

// Each from and to the listener's own id, under the alarm's key.
std::vector<Message> fired_messages(const std::vector<KeyedAlarm>& alarms, std::string_view id) {
  int64_t fired = now_secs();
  std::vector<Message> messages;
  for (const auto& a : alarms) {
    if (trace_enabled())
      write_stderr(fmt::format("[FIRE] epoch={} target={} message={}\n", a.entry.epoch,
                               local_datetime_text(a.entry.epoch), a.entry.message));
    messages.push_back({std::string(id), fired_alarm_text(a.entry.epoch, fired, a.entry.message), a.key});
  }
  return messages;
}

}  // namespace

bool fire_alarms(const std::vector<KeyedAlarm>& alarms, std::string_view id, KeptSpool* spool) {
  return store_fired(alarms, fired_messages(alarms, id), id, spool, {});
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

using ojson = nlohmann::ordered_json;

bool any_due(const std::vector<AlarmEntry>& entries, int64_t now) {
  return std::any_of(entries.begin(), entries.end(), [&](const AlarmEntry& e) { return e.epoch <= now; });
}

std::optional<std::string> key_of(const ojson& element) {
  auto k = element.find("key");
  if (k == element.end() || !k->is_string() || k->get_ref<const std::string&>().empty()) return std::nullopt;
  return k->get<std::string>();
}

[[noreturn]] void halt_for_test() {
  write_stderr("[HALT] fired alarms are in the spool; the pulse file is not rewritten yet\n");
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Gives every due alarm of the array a key of its own that is stored in the
// file before it fires. An alarm without one (written by hand or by an older
// writer) or sharing one with an earlier element gets a new key; false when
// the file could not take them.
bool key_due_alarms(const fs::path& path, ojson& array, const std::vector<size_t>& due, std::string_view id,
                    WarningGate& reported) {
  std::set<std::string> seen;
  bool changed = false;
  for (size_t i : due) {
    auto key = key_of(array[i]);
    if (key && seen.insert(*key).second) continue;
    std::string fresh = new_alarm_key();
    array[i]["key"] = fresh;
    seen.insert(fresh);
    changed = true;
  }
  if (!changed) return true;
  if (auto s = write_pulse_array(path, array); !s) {
    report_fire_error<Warning::fire_key>(&reported, id, s.error().text);
    return false;
  }
  return true;
}

// The locked procedure behind every firing: the file is re-read under the
// lock, its due alarms are written to an idle host and kept as delivered
// (`write_now`) or stored in the spool in one transaction, and only then do
// exactly those leave the file. Returns how many fired.
size_t fire_due_in_file(PulseWatch& watch, std::string_view id, KeptSpool* spool,
                        const WriteFiredNow& write_now = {}) {
  auto lock = lock_pulse_file_within(watch.path, watch.lock_wait);
  if (!lock) {
    report_fire_error<Warning::fire_lock>(&watch.reported_error, id, lock.error().text);
    return 0;
  }
  if (!lock->held()) {
    trace(fmt::format("[FIRE] the pulse file of {} is locked by another process; firing later\n", id));
    return 0;
  }
  ojson array = read_watched(watch);
  int64_t now = now_secs();
  std::vector<size_t> due;
  for (size_t i = 0; i < array.size(); ++i)
    if (auto e = alarm_entry(array[i]); e && e->epoch <= now) due.push_back(i);
  size_t count = 0;
  if (!due.empty() && key_due_alarms(watch.path, array, due, id, watch.reported_error)) {
    std::vector<KeyedAlarm> alarms;
    for (size_t i : due) alarms.push_back({*alarm_entry(array[i]), *key_of(array[i])});
    if (store_fired(alarms, fired_messages(alarms, id), id, spool, write_now, &watch.reported_error))
      count = due.size();
  }
  if (count > 0) {
    if (platform::env_var(kHaltBeforeRewriteVar)) halt_for_test();
    ojson kept = ojson::array();
    for (size_t i = 0, d = 0; i < array.size(); ++i) {
      if (d < due.size() && due[d] == i)
        ++d;
      else
        kept.push_back(array[i]);
    }
    // A failed rewrite keeps the fired alarms in the file; firing them again
    // finds their keys in the spool and only retries the rewrite.
    if (auto s = write_pulse_array(watch.path, kept); !s)
      report_fire_error<Warning::fire_rewrite>(&watch.reported_error, id, s.error().text);
    else
      watch.reported_error.clear();  // a whole firing: the next failure is a new cause
  }
  AlarmCache now_on_disk = load_watched(watch);
  watch.cache = std::move(now_on_disk.entries);
  watch.stamp = now_on_disk.stamp;
  return count;
}

}  // namespace

void drain_due_into_cache(PulseWatch& watch, std::string_view id, KeptSpool* spool,
                          const WriteFiredNow& write_now) {
  auto& cache = watch.cache;
  if (trace_enabled()) write_stderr(fmt::format("[DRAIN-DEBUG] called with {} entries\n", cache.size()));
  if (cache.empty()) {
    trace("[DRAIN-DEBUG] cache empty, returning early\n");
    return;
  }
  int64_t now = now_secs();
  if (trace_enabled()) write_stderr(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}\n", now, render_entries(cache)));
  auto steady = std::chrono::steady_clock::now();
  bool retry_later = watch.retry_at && steady < *watch.retry_at;
  size_t fired = 0;
  if (any_due(cache, now) && !retry_later) {
    fired = fire_due_in_file(watch, id, spool, write_now);
    // Still due after the try: it failed, and is tried again after the gap.
    if (any_due(watch.cache, now)) {
      watch.retry_at = steady + watch.retry.next();
    } else {
      watch.retry_at.reset();
      watch.retry.reset();
    }
  }
  if (trace_enabled())
    write_stderr(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}\n", fired, cache.size()));
}

PulseWatch startup_scan(std::string_view id, KeptSpool* spool, std::chrono::nanoseconds lock_wait) {
  return startup_scan_at(pulse_path(id), id, spool, lock_wait);
}

PulseWatch startup_scan_at(const fs::path& pulse, std::string_view id, KeptSpool* spool,
                           std::chrono::nanoseconds lock_wait) {
  PulseWatch watch;
  watch.path = pulse;
  watch.id = std::string(id);
  watch.lock_wait = lock_wait;
  AlarmCache loaded = load_watched(watch);
  watch.cache = std::move(loaded.entries);
  watch.stamp = loaded.stamp;
  if (any_due(watch.cache, now_secs())) fire_due_in_file(watch, id, spool);
  return watch;
}

void check_pulse_change(PulseWatch& watch) {
  auto current = platform::file_stamp(watch.path);
  if (current == watch.stamp) return;
  if (trace_enabled()) {
    auto time = [](const std::optional<platform::FileStamp>& s) {
      return render_file_time(s ? std::optional(s->modified) : std::nullopt);
    };
    write_stderr(fmt::format("[POLL-DEBUG] mtime changed: {} -> {}\n", time(watch.stamp), time(current)));
  }
  AlarmCache loaded = load_watched(watch);
  if (trace_enabled()) write_stderr(fmt::format("[POLL-DEBUG] loaded {} entries from pulse file\n", loaded.entries.size()));
  watch.cache = std::move(loaded.entries);
  watch.stamp = current;
}

}  // namespace vesk

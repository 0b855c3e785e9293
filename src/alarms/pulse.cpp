/*
 * Reads and rewrites a pulse file, a JSON array with one element per alarm. Scheduling and
 * cancelling share one path: lock, parse strictly, change the array in memory, replace the whole
 * file. Elements stay raw JSON throughout and are only viewed as AlarmEntry, so extra fields and
 * elements that are not alarms survive a rewrite. Strict reading reports a file it cannot use,
 * while the lenient reading turns the same failure into an empty array.
 */
#include "alarms/pulse.h"

#include <fmt/format.h>

#include <thread>

#include <limits>
#include <random>

#include "base/backoff.h"
#include "base/ids.h"
#include "foundation/text.h"
#include "storage/veskery/layout.h"

namespace vesk {

using ojson = nlohmann::ordered_json;

namespace {

bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Not for arrays: the default is meant for the number types and would call an array a number too.
const char* json_kind(const ojson& j) {
  switch (j.type()) {
    case ojson::value_t::object: return "a JSON object";
    case ojson::value_t::string: return "a JSON string";
    case ojson::value_t::boolean: return "a JSON boolean";
    case ojson::value_t::null: return "JSON null";
    default: return "a JSON number";
  }
}

fs::path sibling(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// The read-modify-write every writer shares: lock, parse strictly, change,
// replace. A file that cannot be parsed is never replaced.
template <typename Change>
Status modify_pulse_file(const fs::path& path, Change&& change) {
  // Held until the replacement is done. Locking only around the write would let two writers start
  // from the same array, and the later one would drop the other's change.
  auto lock = lock_pulse_file(path);
  if (!lock) return lock.error();
  auto array = parse_pulse_file(path);
  if (!array) return array.error();
  // A change that returns false counts as success but skips the write, so the file's stamp stays
  // as it was.
  if (!change(*array)) return {};
  return write_pulse_array(path, *array);
}

}  // namespace

Result<ojson> parse_pulse_file(const fs::path& path) {
  if (!platform::exists(path)) return ojson::array();
  auto text = platform::read_file(path);
  if (!text) return Error{fmt::format("cannot read {}: {}", path_text(path), text.error().text)};
  if (!valid_utf8(*text)) return Error{fmt::format("{} is not valid UTF-8", path_text(path))};
  // An empty file is not valid JSON, but here it means no alarms, as a missing file does.
  if (only_white_space(*text)) return ojson::array();
  try {
    ojson j = ojson::parse(*text);
    if (!j.is_array()) return Error{fmt::format("{} holds {}, not a JSON array", path_text(path), json_kind(j))};
    return j;
  } catch (const ojson::exception& e) {
    // what() starts with "[json.exception.parse_error.101] ", a tag for programmers.
    std::string_view what = e.what();
    if (size_t tag_end = what.find("] "); what.starts_with("[json.") && tag_end != std::string_view::npos)
      what.remove_prefix(tag_end + 2);
    return Error{fmt::format("{} is not valid JSON: {}", path_text(path), what)};
  }
}

// An error looks the same as no alarms here. Writing this result back could replace a malformed
// file with an empty list; use parse_pulse_file for that.
ojson read_pulse_array(const fs::path& path) {
  auto array = parse_pulse_file(path);
  return array ? std::move(*array) : ojson::array();
}

std::optional<AlarmEntry> alarm_entry(const ojson& e) {
  if (!e.is_object()) return std::nullopt;
  auto epoch = e.find("epoch");
  auto message = e.find("message");
  if (epoch == e.end() || message == e.end() || !message->is_string()) return std::nullopt;
  int64_t value;
  // Tested first because is_number_integer() is also true for unsigned values. Without the range
  // check 9223372036854775808 would wrap to a negative epoch and count as long overdue.
  if (epoch->is_number_unsigned()) {
    uint64_t u = epoch->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    value = static_cast<int64_t>(u);
  } else if (epoch->is_number_integer()) {
    value = epoch->get<int64_t>();
  } else {
    return std::nullopt;  // fractions, exponents and out-of-range numbers parse as floats
  }
  return AlarmEntry{value, message->get<std::string>()};
}

// Skips elements that are not alarms, so an index here need not match the index in the array.
std::vector<AlarmEntry> alarm_entries(const ojson& array) {
  std::vector<AlarmEntry> out;
  for (const auto& e : array)
    if (auto entry = alarm_entry(e)) out.push_back(std::move(*entry));
  return out;
}

std::string serialize_pulse(const ojson& array) {
  if (array.empty()) return "[]";
  // Invalid UTF-8 cannot come from a parsed file; from a caller it is
  // replaced rather than allowed to abort the write.
  return array.dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::string new_alarm_key() { return new_message_id(); }

Result<platform::FileLock> lock_pulse_file(const fs::path& path) {
  // The lock sits on a file of its own because each rewrite renames a new file over the pulse
  // file, and a lock on that would stay with the replaced one.
  fs::path lock_path = sibling(path, ".lock");
  auto lock = platform::lock_exclusive(lock_path);
  if (!lock) return Error{fmt::format("cannot lock {}: {}", path_text(lock_path), lock.error().text)};
  return lock;
}

// Has three outcomes: an error, a held lock, or, when time runs out, a lock that is not held.
// Callers must check held() as well. A zero bound still tries once.
Result<platform::FileLock> lock_pulse_file_within(const fs::path& path, std::chrono::nanoseconds bound) {
  fs::path lock_path = sibling(path, ".lock");
  auto until = std::chrono::steady_clock::now() + bound;
  // Tries again after 1 ms, doubling to 10 ms.
  Backoff pauses({.first = std::chrono::milliseconds(1), .step = std::chrono::milliseconds(2),
                  .cap = std::chrono::milliseconds(10)});
  while (true) {
    auto lock = platform::try_lock_exclusive(lock_path);
    if (!lock) return Error{fmt::format("cannot lock {}: {}", path_text(lock_path), lock.error().text)};
    if (lock->held()) return lock;
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return lock;
    // Cut to the time left, so one last try comes at the deadline: with 2 ms left, a 4 ms pause
    // becomes 2 ms.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pauses.next(), left));
  }
}

// Takes no lock itself; a caller changing the file must hold it since before reading.
Status write_pulse_array(const fs::path& path, const ojson& array) {
  // Flushed before the rename: a power cut can then not leave an empty pulse file.
  auto w = platform::write_file_atomically(path, serialize_pulse(array), platform::Flush::before_rename);
  using Step = platform::AtomicWrite::Step;
  if (w.failed == Step::write) return Error{fmt::format("cannot write {}: {}", path_text(w.temporary), w.cause.text)};
  if (w.failed == Step::rename)
    return Error{fmt::format("cannot rename {} to {}: {}", path_text(w.temporary), path_text(path), w.cause.text)};
  return {};
}

Status schedule_alarm(std::string_view id, int64_t epoch, std::string_view message) {
  return modify_pulse_file(pulse_path(id), [&](ojson& array) {
    ojson entry = ojson::object();
    entry["epoch"] = epoch;
    entry["message"] = std::string(message);
    entry["purpose"] = std::string(message);
    // A fresh key for each call keeps two equal alarms apart.
    entry["key"] = new_alarm_key();
    array.push_back(std::move(entry));
    return true;
  });
}

Result<size_t> cancel_alarms(std::string_view id, int64_t epoch, std::optional<std::string_view> message) {
  size_t removed = 0;
  Status s = modify_pulse_file(pulse_path(id), [&](ojson& array) {
    ojson kept = ojson::array();
    for (auto& e : array) {
      auto entry = alarm_entry(e);
      // Without a message every alarm of that second matches. With (5, a), (5, b), (5, a) in the
      // file, cancelling 5 and "a" removes two, cancelling 5 alone removes three.
      if (entry && entry->epoch == epoch && (!message || entry->message == *message))
        ++removed;
      else
        kept.push_back(std::move(e));
    }
    array = std::move(kept);
    return removed > 0;
  });
  // The count is returned only once the rewrite succeeded; no match gives 0, not an error.
  if (!s) return s.error();
  return removed;
}

}  // namespace vesk

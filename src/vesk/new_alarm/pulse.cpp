/*
 * Reads and writes the pulse file as JSON. Reading is lenient: a file that cannot be used counts
 * as an empty array, and elements that do not qualify are skipped one by one. Both writers,
 * schedule_alarm and save_pulse_file, serialize a whole array and pass it to
 * replace_file_atomically with a temporary name in the same directory.
 */
#include "vesk/new_alarm/pulse.h"

#include <fmt/format.h>

#include <limits>

#include "common/base/text.h"
#include "common/veskery/layout.h"
#include "platform/fs.h"

namespace vesk {

using ojson = nlohmann::ordered_json;

ojson read_pulse_array(const fs::path& path) {
  if (!platform::exists(path)) return ojson::array();
  auto text = platform::read_file(path);
  if (!text || !valid_utf8(*text)) return ojson::array();
  // The false turns off parse exceptions; bad JSON gives a discarded value, tested next.
  ojson j = ojson::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return ojson::array();
  return j;
}

std::vector<AlarmEntry> alarm_entries(const ojson& array) {
  std::vector<AlarmEntry> out;
  for (const auto& e : array) {
    if (!e.is_object()) continue;
    auto epoch = e.find("epoch");
    auto message = e.find("message");
    if (epoch == e.end() || message == e.end() || !message->is_string()) continue;
    int64_t value;
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // as well, so this test comes first. 9223372036854775808 is one above the signed maximum and
    // is skipped instead of wrapping to a negative epoch.
    if (epoch->is_number_unsigned()) {
      uint64_t u = epoch->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) continue;
      value = static_cast<int64_t>(u);
    } else if (epoch->is_number_integer()) {
      value = epoch->get<int64_t>();
    } else {
      continue;  // fractions, exponents and out-of-range numbers parse as floats
    }
    out.push_back({value, message->get<std::string>()});
  }
  return out;
}

std::string serialize_pulse(const ojson& array) {
  if (array.empty()) return "[]";
  // Invalid UTF-8 cannot come from a parsed file; from a caller it is
  // replaced rather than allowed to abort the write.
  return array.dump(2, ' ', false, ojson::error_handler_t::replace);
}

void replace_file_atomically(const fs::path& path, const fs::path& tmp, std::string_view text) {
  // Stopping here leaves the old content at path untouched.
  if (!platform::write_file(tmp, text)) return;
  if (!platform::rename_replace(tmp, path)) return;
  (void)platform::flush_to_disk(path);
}

void schedule_alarm(std::string_view id, int64_t epoch, std::string_view message) {
  fs::path dir = pulse_dir();
  // The id becomes part of a file name, so it is checked before either path is built.
  require_plain_id(id);
  fs::path path = dir / platform::path_from_utf8(fmt::format("{}.json", id));
  fs::path tmp = dir / platform::path_from_utf8(fmt::format("{}.json.tmp", id));
  // Works on the raw array, not on AlarmEntry values, so elements and keys that alarm_entries
  // would drop survive the append.
  ojson array = read_pulse_array(path);
  ojson entry = ojson::object();
  entry["epoch"] = epoch;
  entry["message"] = std::string(message);
  entry["purpose"] = std::string(message);
  array.push_back(std::move(entry));
  replace_file_atomically(path, tmp, serialize_pulse(array));
}

void save_pulse_file(const fs::path& path, const std::vector<AlarmEntry>& entries) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string name = platform::path_to_utf8(path.filename());
  // For a.json this gives a.json.tmp, the same name schedule_alarm uses; the fixed name serves
  // paths whose file name is empty or not valid UTF-8.
  std::string tmp_name = !name.empty() && valid_utf8(name) ? name + ".tmp" : "new_alarm.json.tmp";
  ojson array = ojson::array();
  for (const auto& e : entries) {
    ojson o = ojson::object();
    o["epoch"] = e.epoch;
    o["message"] = e.message;
    array.push_back(std::move(o));
  }
  replace_file_atomically(path, dir / platform::path_from_utf8(tmp_name), serialize_pulse(array));
}

}  // namespace vesk

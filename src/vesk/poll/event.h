// EVENT records: what the listener hands to the agent host on standard
// output, one record per line. Records longer than 400 bytes are cut into
// EVENT-PART lines that share a group id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// "&" first, so entities already in the text are escaped again.
std::string escape_attribute(std::string_view s);
// escape_attribute, then each line feed becomes "<br>".
std::string escape_content(std::string_view s);

struct FiredAlarm {
  std::string target;
  std::string fired;
  std::string message;
};
// Parses "TIMED PULSE (target=<T>; fired=<F>): <M>".
std::optional<FiredAlarm> parse_fired_alarm(std::string_view body);

// The record for one delivered message, or none when it is suppressed.
std::optional<std::string> event_record(std::string_view own_id, std::string_view sender, std::string_view body);
// The lines a record is written as (without line feeds). group_id is used
// only when the record is cut.
std::vector<std::string> record_lines(const std::string& record, bool psyche, uint32_t group_id);
// Lowest 32 bits of (nanoseconds since the epoch x 2135587861); 0 before 1970.
uint32_t new_group_id();

// Writes the message's record(s) to standard output. False when standard
// output can no longer be written.
bool emit_event(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche);

}  // namespace vesk

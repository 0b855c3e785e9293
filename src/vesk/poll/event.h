// EVENT records: what the listener hands to the agent host on standard
// output, one record per line. Records longer than 400 bytes are cut into
// EVENT-PART lines that share a group id.
//
// Every line written is exactly one line for any line reader: it starts with
// "<EVENT " or "<EVENT-PART ", ends with "</EVENT>" or "</EVENT-PART>" and
// holds no character that some reader takes as a line end. The escaping:
//
//   &  <  >  "             &amp;  &lt;  &gt;  &quot;   (content and attributes)
//   line feed (U+000A)     <br> in content, &#10; in attributes
//   every other control    &#N; with N the code point in decimal: U+0000 to
//   character but tab,     U+001F but U+0009 (carriage return: &#13;),
//   and U+2028, U+2029     U+007F, U+0080 to U+009F (next line: &#133;),
//                          line and paragraph separator (&#8232;, &#8233;)
//
// Tabs and every other character pass unchanged. "&" is escaped too, so an
// entity already in the text comes out escaped again, and the escaping is
// undone by replacing "<br>" with a line feed (content only) and then
// decoding the XML entities (&#N; and the four named ones) once.
//
// A body that already is an EVENT record ("<EVENT " ... "</EVENT>") is
// written unchanged only when it holds none of the control characters above;
// otherwise it is written as an escaped message record like any other text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The escaping of an attribute value and of a record's content (above).
std::string escape_attribute(std::string_view s);
std::string escape_content(std::string_view s);
// True when the text holds a character that the escaping turns into "<br>"
// or "&#N;": a control character other than tab, U+2028 or U+2029.
bool has_control_characters(std::string_view s);
// True when the text is one well-formed output line: "<EVENT " or
// "<EVENT-PART " up to "</EVENT>" or "</EVENT-PART>", with no control
// character but tab in it.
bool is_record_line(std::string_view line);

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

// The message's record(s) as written, each line ending in a line feed, or
// none when it is suppressed.
std::optional<std::string> render_event(std::string_view own_id, std::string_view sender, std::string_view body,
                                        bool psyche);
// Writes the message's record(s) to standard output. False when standard
// output can no longer be written.
bool emit_event(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche);

}  // namespace vesk

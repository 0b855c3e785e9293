// Small text helpers shared by every layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

bool valid_utf8(std::string_view s);
// The UTF-8 bytes of one code point (U+0000..U+10FFFF, surrogates excluded).
std::string utf8_encode(char32_t cp);
// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view s);
// Largest boundary <= pos that does not fall inside a UTF-8 sequence.
bool is_utf8_boundary(std::string_view s, size_t pos);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
// Trims ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return).
std::string_view trim(std::string_view s);
// Trims Unicode white space of UTF-8 text at both ends, or at the start only.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// The length in bytes of the control character that starts at s[i], or 0
// when none does; `code` receives its code point. Control characters are
// those some line reader takes as a line end or a terminal as a command:
// U+0000 to U+001F (tab included), U+007F, U+0080 to U+009F, and the line and
// paragraph separators U+2028, U+2029.
size_t control_at(std::string_view s, size_t i, uint32_t* code = nullptr);
// The text with every control character but tab written as "&#N;" (N the
// code point in decimal), for showing a text that may hold them on one line.
std::string escape_controls(std::string_view s);

// The longest id, in bytes. An id names files: the perch <id>/, the pulse
// file <id>.json with its <id>.json.lock and <id>.json.tmp, and the drop files
// <id>-commune.md and <id>-signoff.md. The longest of these adds 11 bytes
// ("-commune.md", "-signoff.md"), and a file name may have at most 255 bytes
// (255 UTF-16 units on Windows, never more than the UTF-8 bytes), so every
// name fits when the id has at most 255 - 11 = 244 bytes. The companion id
// <id>-psyche is an id of its own and obeys the same limit, so only ids of at
// most 237 bytes can have a companion.
inline constexpr size_t kMaxIdBytes = 244;

// Ids name files: refuse empty, ".", "..", longer than kMaxIdBytes, not
// valid UTF-8, and "/", "\\", ":" or control characters (control_at).
bool is_plain_id(std::string_view id);
// Throws InvalidId unless is_plain_id(id).
void require_plain_id(std::string_view id);

}  // namespace vesk

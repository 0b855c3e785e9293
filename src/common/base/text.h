// Small text helpers shared by every layer.
#pragma once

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
// Shortens to at most max_chars code points, adding "…" when cut; line ends become blanks.
std::string one_line_ellipsis(std::string_view s, size_t max_chars);
// Ids name files: refuse empty, ".", "..", and "/", "\\", ":" or control characters.
bool is_plain_id(std::string_view id);
// Throws InvalidId unless is_plain_id(id).
void require_plain_id(std::string_view id);

}  // namespace vesk

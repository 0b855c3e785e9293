#include "ops/text_width.h"

#include <utf8proc.h>

namespace vesk {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // one column

struct Glyph {
  size_t bytes;         // length of the character's UTF-8 sequence (1 for an invalid byte)
  utf8proc_int32_t cp;  // -1 for a byte that starts no valid sequence
};

Glyph next_glyph(std::string_view s, size_t at) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                            static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
  if (n <= 0) return {1, -1};
  return {static_cast<size_t>(n), cp};
}

bool is_control(utf8proc_int32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

size_t columns_of(utf8proc_int32_t cp) {
  if (cp < 0 || is_control(cp)) return 1;  // shown as U+FFFD or a blank
  return static_cast<size_t>(utf8proc_charwidth(cp));
}

}  // namespace

size_t display_width(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    Glyph g = next_glyph(text, i);
    width += columns_of(g.cp);
    i += g.bytes;
  }
  return width;
}

std::string fit_columns(std::string_view text, size_t max_columns) {
  bool cut = display_width(text) > max_columns;
  size_t budget = cut && max_columns > 0 ? max_columns - 1 : max_columns;  // the ellipsis takes one column
  std::string out;
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    Glyph g = next_glyph(text, i);
    bool blank = g.cp >= 0 && is_control(g.cp);
    size_t w = columns_of(g.cp);
    if (width + w > budget) break;
    if (blank)
      out += ' ';
    else if (g.cp < 0)
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
    else
      out.append(text.substr(i, g.bytes));
    width += w;
    i += g.bytes;
  }
  if (cut && max_columns > 0) out += kEllipsis;
  return out;
}

}  // namespace vesk

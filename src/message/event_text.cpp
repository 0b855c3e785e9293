/*
 * Escapes text for EVENT records and decodes it again. Both escapers run one shared loop and
 * differ only in what a line feed becomes. The control character check asks the same question at a
 * position as that loop does, so the two agree on which characters count. Decoding is a single
 * pass of its own whose output is not scanned again.
 */
#include "message/event_text.h"

#include <fmt/format.h>

#include <cstdlib>

#include "foundation/text.h"

namespace vesk {

namespace {

// The control character that starts at s[i] and is escaped: every one but
// tab (text.h names them). Its length in bytes, or 0.
size_t escaped_control_at(std::string_view s, size_t i, uint32_t* code = nullptr) {
  return s[i] == '\t' ? 0 : control_at(s, i, code);
}

// One pass over the text; `line_feed` is what a line feed becomes.
std::string escape(std::string_view s, std::string_view line_feed) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    uint32_t code = 0;
    // Controls are tested before the switch because one may span several bytes: U+2028 takes three
    // in UTF-8, and i has to step over all of them.
    if (size_t len = escaped_control_at(s, i, &code)) {
      if (code == '\n')
        out += line_feed;
      else
        out += fmt::format("&#{};", code);
      i += len;
      continue;
    }
    switch (s[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += s[i];
    }
    ++i;
  }
  return out;
}

}  // namespace

std::string escape_attribute(std::string_view s) { return escape(s, "&#10;"); }

std::string escape_content(std::string_view s) { return escape(s, "<br>"); }

bool has_control_characters(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (escaped_control_at(s, i) != 0) return true;
  return false;
}

std::string unescape_event_text(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, 4) == "<br>") {
      out += '\n';
      i += 4;
      continue;
    }
    if (s[i] == '&') {
      size_t semi = s.find(';', i);
      // The longest references needed still fit: in "&#1114111;" and "&#x10FFFF;" the semicolon is
      // 9 bytes after the ampersand. An ampersand with a more distant semicolon is copied as plain
      // text.
      if (semi != std::string_view::npos && semi - i <= 10) {
        std::string_view name = s.substr(i + 1, semi - i - 1);
        std::string decoded;
        if (name == "amp") decoded = "&";
        else if (name == "lt") decoded = "<";
        else if (name == "gt") decoded = ">";
        else if (name == "quot") decoded = "\"";
        else if (name == "apos") decoded = "'";
        else if (name.size() > 1 && name[0] == '#') {
          bool hex = name[1] == 'x' || name[1] == 'X';
          std::string digits(name.substr(hex ? 2 : 1));
          char* end = nullptr;
          // With no digits, as in "&#x;", strtoul is not called and end stays null, which the next
          // check rejects. That check also refuses surrogates, which are not characters.
          unsigned long cp = digits.empty() ? 0x110000 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
          if (end && *end == '\0' && cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF))
            decoded = utf8_encode(static_cast<char32_t>(cp));
        }
        if (!decoded.empty()) {
          out += decoded;
          // Resuming after the semicolon keeps the decoding to one level: "&amp;lt;" gives "&lt;",
          // not "<".
          i = semi + 1;
          continue;
        }
      }
    }
    // An unrecognized entity loses only its first byte to this copy, so a later one inside it is
    // still found: "&foo&lt;" gives "&foo<".
    out += s[i++];
  }
  return out;
}

}  // namespace vesk

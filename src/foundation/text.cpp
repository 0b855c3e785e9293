/*
 * Checks, repairs, trims and escapes UTF-8 text byte by byte, and builds the listener id rules on
 * top of that. valid_utf8 is the base: repair_utf8 applies it to one candidate sequence at a time,
 * and is_plain_id requires it before looking for forbidden characters. control_at is the one
 * definition of a control character, shared by escaping and by the id check. The trim functions
 * return views into the caller's buffer, so that buffer must outlive the result.
 */
#include "foundation/text.h"

#include <fmt/format.h>

#include "foundation/fatal.h"

namespace vesk {

// The id is repaired before it is escaped, so the message is valid UTF-8 on one line even when the
// id is not: "a", line feed, "b" appears as "a&#10;b".
InvalidId::InvalidId(const std::string& id)
    : std::invalid_argument(fmt::format(
          "invalid listener id \"{}\": an id must be one plain path component "
          "(not empty, \".\" or \"..\", at most {} bytes of UTF-8, without \"/\", \"\\\", \":\" or control "
          "characters)",
          escape_controls(repair_utf8(id)), kMaxIdBytes)) {}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below could read
    // past it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 80 A8 starts at 0x2, becomes 0x80, then 0x2028.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // This length is only a guess from the first byte; valid_utf8 decides. A stray continuation
    // byte gets length 1 and fails there.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len <= s.size() && valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken lead byte survives. A
      // three-byte sequence missing its last byte yields two replacement characters.
      i += 1;
    }
  }
  return out;
}

// Looks only for a continuation byte at pos, so it relies on s being valid UTF-8; positions at or
// past the end count as boundaries.
bool is_utf8_boundary(std::string_view s, size_t pos) {
  if (pos == 0 || pos >= s.size()) return true;
  return (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern would match at pos without ever moving it on, and the loop would not end.
  if (from.empty()) return s;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    // The search resumes after the match in the source text, so inserted text is not searched
    // again: replacing "aa" by "b" in "aaa" gives "ba".
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

static bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Length of the Unicode white-space character that starts (or ends) at the
// given end of s, 0 when there is none. Covers the White_Space property.
static size_t ws_len_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // U+001C to U+001F count as white space here, though trim leaves them in place.
  if (ascii_space(s[0]) || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F) return 1;
  // These encodings are two or three bytes long; ws_len_back tries tails of at most three bytes,
  // so a longer entry would need that limit raised too.
  static const std::string_view multi[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto m : multi)
    if (starts_with(s, m)) return m.size();
  return 0;
}

static size_t ws_len_back(std::string_view s) {
  if (s.empty()) return 0;
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    // The tail must be exactly one white-space character. For a text ending in C2 A0, the lone A0
    // does not match, and the two-byte tail does.
    if (ws_len_front(tail) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = ws_len_front(s)) s.remove_prefix(n);
  while (size_t n = ws_len_back(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim_unicode_start(std::string_view s) {
  while (size_t n = ws_len_front(s)) s.remove_prefix(n);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string utf8_encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+2028 takes this branch: its top four bits give E2, the middle six 80 and the low six A8.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Reads s[i] without a check, so i must be below s.size(); the later bytes are read only after a
// length test. When no control character starts there, code receives 0.
size_t control_at(std::string_view s, size_t i, uint32_t* code) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  uint32_t c = 0;
  size_t len = 0;
  if (b(i) < 0x20 || b(i) == 0x7F) {
    c = b(i);
    len = 1;
  } else if (b(i) == 0xC2 && i + 1 < s.size() && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F) {
    c = b(i + 1);  // U+0080 to U+009F
    len = 2;
  } else if (b(i) == 0xE2 && i + 2 < s.size() && b(i + 1) == 0x80 && (b(i + 2) == 0xA8 || b(i + 2) == 0xA9)) {
    // The last byte carries the difference: A8 gives 0x2000 + 0xA8 - 0x80 = 0x2028.
    c = 0x2000 + b(i + 2) - 0x80;  // U+2028, U+2029
    len = 3;
  }
  if (code) *code = c;
  return len;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t code = 0;
    // Tab is kept by skipping control_at, which would report it as a control character.
    size_t len = s[i] == '\t' ? 0 : control_at(s, i, &code);
    if (len == 0) {
      out += s[i++];
      continue;
    }
    out += fmt::format("&#{};", code);
    i += len;
  }
  return out;
}

bool is_plain_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > kMaxIdBytes || !valid_utf8(id)) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // Stepping by single bytes is enough: in valid UTF-8 a continuation byte never equals one of
    // these ASCII characters, and control_at does not match on one. Tab is refused here, although
    // escape_controls keeps it.
    if (c == '/' || c == '\\' || c == ':' || control_at(id, i) != 0) return false;
  }
  return true;
}

void require_plain_id(std::string_view id) {
  if (!is_plain_id(id)) throw InvalidId(std::string(id));
}

}  // namespace vesk

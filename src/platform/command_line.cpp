#include "platform/command_line.h"

#include "foundation/text.h"

namespace vesk::platform {

std::u16string to_utf16(std::string_view raw) {
  const std::string s = repair_utf8(raw);
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// Each argument in double quotes, escaped the way CommandLineToArgvW and the
// C runtime read it back: a quote becomes \", and backslashes are doubled
// where they precede a quote (the closing one included).
static void append_quoted(std::u16string& line, std::string_view text) {
  line.push_back(u'"');
  size_t backslashes = 0;
  for (char16_t c : to_utf16(text)) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, u'\\');
  line.push_back(u'"');
}

std::u16string build_command_line(std::string_view program, const std::vector<std::string>& args) {
  // The program name is read up to the next quote, backslashes as they are.
  std::u16string line = u"\"";
  line += to_utf16(program);
  line.push_back(u'"');
  for (const auto& a : args) {
    line.push_back(u' ');
    append_quoted(line, a);
  }
  line.push_back(u'\0');
  return line;
}

std::optional<std::u16string> build_environment_block(const platform::EnvPairs& pairs) {
  if (pairs.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& [name, value] : pairs) {
    block += to_utf16(name + "=" + value);
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace vesk::platform

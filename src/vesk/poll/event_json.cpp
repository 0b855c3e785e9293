#include "vesk/poll/event_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/foundation/text.h"
#include "vesk/poll/console.h"
#include "vesk/poll/event.h"

namespace vesk {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kNotice = "[WORKING_PERCH_NOTICE]";

// Decodes the entities and line breaks of EVENT text: &amp; &lt; &gt; &quot;
// &apos;, numeric character references and <br>. Anything else stays as it is.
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
          unsigned long cp = digits.empty() ? 0x110000 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
          if (end && *end == '\0' && cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF)) decoded = utf8_encode(static_cast<char32_t>(cp));
        }
        if (!decoded.empty()) {
          out += decoded;
          i = semi + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// A record passed on: its attributes by name, in the order written, and its
// content, both with the escaping undone.
struct PassedRecord {
  ojson attributes = ojson::object();
  std::string content;
};

// An attribute name: not empty, and none of the characters that delimit
// names and values.
bool is_attribute_name(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\n\r\"'<>=&/") == std::string_view::npos;
}

// `<EVENT a="v" ...>content</EVENT>` read back. None when the text does not
// have that shape or names an attribute twice: a record with a repeated name
// is malformed (as in XML), and which of its values the writer meant cannot
// be known.
std::optional<PassedRecord> parse_record(std::string_view record) {
  size_t gt = record.find('>');
  if (gt == std::string_view::npos || !ends_with(record, "</EVENT>") || gt + 8 > record.size()) return std::nullopt;
  std::string_view attrs = record.substr(7, gt - 7);
  PassedRecord out;
  while (!(attrs = trim(attrs)).empty()) {
    size_t eq = attrs.find("=\"");
    if (eq == std::string_view::npos) return std::nullopt;
    size_t close = attrs.find('"', eq + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string name(trim(attrs.substr(0, eq)));
    if (!is_attribute_name(name) || out.attributes.contains(name)) return std::nullopt;
    out.attributes[name] = unescape_event_text(attrs.substr(eq + 2, close - eq - 2));
    attrs.remove_prefix(close + 1);
  }
  out.content = unescape_event_text(record.substr(gt + 1, record.size() - 8 - (gt + 1)));
  return out;
}

void add_time(ojson& obj, const std::string& name, std::string_view text) {
  auto epoch = parse_iso_datetime(text);
  obj[name + "_epoch"] = epoch ? ojson(*epoch) : ojson(nullptr);
  obj[name + "_time"] = std::string(text);
}

// Compact JSON on one line. JSON escapes U+0000 to U+001F; the other
// characters that some line reader takes as a line end or a terminal as a
// command (U+007F, U+0080 to U+009F, U+2028, U+2029: Python's
// str.splitlines() cuts at U+0085, U+2028 and U+2029) are written as \uXXXX
// too. They can only stand inside strings, where the escape means the same
// character. Text that is not valid UTF-8 has U+FFFD in place of its bad bytes.
std::string dump_line(const ojson& obj) {
  std::string dumped = obj.dump(-1, ' ', false, ojson::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size();) {
    uint32_t code = 0;
    if (size_t len = control_at(dumped, i, &code)) {
      out += fmt::format("\\u{:04x}", code);
      i += len;
    } else {
      out += dumped[i++];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> json_record(std::string_view own_id, std::string_view sender, std::string_view body) {
  if (sender != own_id && body.find(kNotice) != std::string_view::npos) return std::nullopt;
  if (body.size() >= 8 && starts_with(body, "<EVENT ") && ends_with(body, "</EVENT>") &&
      !has_control_characters(body)) {
    // A record a peer wrote is never one of the listener's own objects, even
    // when it claims type="alarm": it keeps its attributes apart.
    if (auto rec = parse_record(body))
      return dump_line(ojson{{"type", "record"}, {"from", sender}, {"attributes", std::move(rec->attributes)},
                             {"body", std::move(rec->content)}});
  }
  if (sender == own_id) {
    if (auto alarm = parse_fired_alarm(body)) {
      ojson obj{{"type", "alarm"}, {"from", sender}, {"body", alarm->message}};
      add_time(obj, "target", alarm->target);
      add_time(obj, "fired", alarm->fired);
      return dump_line(obj);
    }
  }
  return dump_line(ojson{{"type", "msg"}, {"from", sender}, {"body", body}});
}

std::string json_pulse_trigger(int64_t epoch) {
  return dump_line(ojson{{"type", "pulse_trigger"}, {"ended_epoch", epoch}, {"ended_time", iso_local_time(epoch)}});
}

std::optional<std::string> render_json_event(std::string_view own_id, std::string_view sender, std::string_view body,
                                             std::string_view message_id) {
  auto line = json_record(own_id, sender, body);
  if (!line) return std::nullopt;
  // The id first: ids need no JSON escaping (is_message_id).
  if (!message_id.empty() && line->size() > 1 && line->front() == '{' && (*line)[1] != '}')
    line->insert(1, "\"id\":\"" + std::string(message_id) + "\",");
  return *line + "\n";
}

bool emit_json_event(std::string_view own_id, std::string_view sender, std::string_view body,
                     std::string_view message_id) {
  auto line = render_json_event(own_id, sender, body, message_id);
  return !line || write_stdout(*line);
}

}  // namespace vesk

#include "vesk/poll/event_json.h"

#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/base/text.h"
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

// `<EVENT a="v" ...>content</EVENT>` as an object: "type" first, the other
// attributes with "-" as "_", then the content as "body". None when the text
// does not have that shape.
std::optional<ojson> parse_record(std::string_view record) {
  size_t gt = record.find('>');
  if (gt == std::string_view::npos || !ends_with(record, "</EVENT>") || gt + 8 > record.size()) return std::nullopt;
  std::string_view attrs = record.substr(7, gt - 7);
  ojson obj = ojson::object();
  obj["type"] = nullptr;
  while (!(attrs = trim(attrs)).empty()) {
    size_t eq = attrs.find("=\"");
    if (eq == std::string_view::npos) return std::nullopt;
    size_t close = attrs.find('"', eq + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string key = replace_all(std::string(trim(attrs.substr(0, eq))), "-", "_");
    if (key.empty() || key == "body") return std::nullopt;
    obj[key] = unescape_event_text(attrs.substr(eq + 2, close - eq - 2));
    attrs.remove_prefix(close + 1);
  }
  if (obj["type"].is_null()) obj["type"] = "event";
  obj["body"] = unescape_event_text(record.substr(gt + 1, record.size() - 8 - (gt + 1)));
  return obj;
}

void add_time(ojson& obj, const std::string& name, std::string_view text) {
  auto epoch = parse_iso_datetime(text);
  obj[name + "_epoch"] = epoch ? ojson(*epoch) : ojson(nullptr);
  obj[name + "_time"] = std::string(text);
}

std::string dump_line(const ojson& obj) { return obj.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

std::optional<std::string> json_record(std::string_view own_id, std::string_view sender, std::string_view body) {
  if (sender != own_id && body.find(kNotice) != std::string_view::npos) return std::nullopt;
  if (body.size() >= 8 && starts_with(body, "<EVENT ") && ends_with(body, "</EVENT>") &&
      !has_control_characters(body)) {
    if (auto obj = parse_record(body)) return dump_line(*obj);
    return dump_line(ojson{{"type", "event"}, {"from", sender}, {"record", body}});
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

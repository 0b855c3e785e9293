/*
 * Turns a delivered message into the EVENT lines written to standard output. emit_event calls
 * render_event, which gets a single record from event_record and has record_lines split it when it
 * is too long. event_record chooses between suppressing, passing on, an alarm and a plain message,
 * and escapes the text it wraps. Escaping comes before cutting, so the size limits apply to the
 * bytes actually written. Apart from the clock read for a group id, the functions keep no state
 * between calls.
 */
#include "vesk/poll/event.h"

#include <fmt/format.h>

#include "common/base/clock.h"
#include "common/foundation/text.h"
#include "vesk/poll/console.h"

namespace vesk {

namespace {

constexpr size_t kWholeLineMax = 400;
constexpr size_t kFirstPartBase = 344;  // 400 - 56 of part framing
constexpr size_t kFirstPartMin = 32;
// One byte more than the first part, which spends a space before its attributes. With seq="2/3"
// the framing takes 49 bytes, so a full later part is a line of 394.
constexpr size_t kLaterPartBudget = 345;

// End of a slice that starts at `start` with `budget` bytes, kept on a UTF-8
// character boundary: back to the nearest boundary after start, else forward.
size_t slice_end(std::string_view s, size_t start, size_t budget) {
  size_t end = std::min(s.size(), start + budget);
  if (is_utf8_boundary(s, end)) return end;
  // Stops at start + 1, so a slice is never empty and the loop in cut always moves forward.
  for (size_t e = end; e > start + 1;) {
    --e;
    if (is_utf8_boundary(s, e)) return e;
  }
  while (!is_utf8_boundary(s, end)) ++end;
  return end;
}

// Cuts an EVENT record into parts; empty when the record must stay whole.
std::vector<std::string> cut(const std::string& s, uint32_t group_id) {
  if (s.empty() || s[0] != '<') return {};
  // The first '>' ends the tag. Records built in event_record keep to this because escaping turns
  // a '>' in an attribute into &gt;.
  size_t g = s.find('>', 1);
  if (g == std::string::npos) return {};
  std::string_view tag = std::string_view(s).substr(1, g - 1);
  std::string_view name = tag;
  std::string_view attrs;
  if (size_t blank = tag.find(' '); blank != std::string_view::npos) {
    name = tag.substr(0, blank);
    attrs = trim(tag.substr(blank));
  }
  // 8 is the length of "</EVENT>"; the size test makes sure that the closing tag lies wholly after
  // the opening one.
  if (name != "EVENT" || s.size() - (g + 1) < 8 || !ends_with(s, "</EVENT>")) return {};
  std::string_view content = std::string_view(s).substr(g + 1, s.size() - 8 - (g + 1));
  // The attributes go on the first part and use up its room: type="msg" from="alice" is 23 bytes
  // and leaves 321 for content. The comparison keeps the unsigned subtraction from wrapping.
  size_t first = attrs.size() > kFirstPartBase ? 0 : kFirstPartBase - attrs.size();
  // Attributes above 312 bytes leave less than the minimum, so the record stays whole.
  if (first < kFirstPartMin) return {};

  std::vector<std::string_view> slices;
  // The smaller budget holds for the first slice alone. With 321 bytes there, 1000 ASCII bytes of
  // content become 321, 345 and 334.
  for (size_t start = 0, budget = first; start < content.size(); budget = kLaterPartBudget) {
    size_t end = slice_end(content, start, budget);
    slices.push_back(content.substr(start, end - start));
    start = end;
  }
  if (slices.empty()) return {};
  std::vector<std::string> lines;
  const size_t n = slices.size();
  for (size_t i = 0; i < n; ++i) {
    // Later parts carry just seq and id to tie them to the first. A cut may fall inside an entity
    // or a <br>, so a reader must join the parts in order before undoing the escaping.
    if (i == 0 && !attrs.empty())
      lines.push_back(fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{:08x}\" {}>{}</EVENT-PART>", i + 1, n, group_id,
                                  attrs, slices[i]));
    else
      lines.push_back(
          fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{:08x}\">{}</EVENT-PART>", i + 1, n, group_id, slices[i]));
  }
  return lines;
}

// The control character that starts at s[i] and is escaped: every one but
// tab (text.h names them). Its length in bytes, or 0.
size_t escaped_control_at(std::string_view s, size_t i, uint32_t* code = nullptr) {
  return s[i] == '\t' ? 0 : control_at(s, i, code);
}

// One pass over the text; `line_feed` is what a line feed becomes.
std::string escape(std::string_view s, std::string_view line_feed) {
  // A single pass is what keeps the '&' of a freshly written entity from being escaped again. For
  // "a<b" and a line feed, content becomes a&lt;b<br> and an attribute a&lt;b&#10;.
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    uint32_t code = 0;
    // Checked before the switch because some of these characters take several bytes, which must be
    // replaced together.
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
      // Bytes of other multi-byte characters pass through here one at a time, unchanged.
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

bool is_record_line(std::string_view line) {
  bool framed = (starts_with(line, "<EVENT ") && ends_with(line, "</EVENT>")) ||
                (starts_with(line, "<EVENT-PART ") && ends_with(line, "</EVENT-PART>"));
  // The line must come without its line feed, which would count as a control character. What lies
  // between the two tags is not parsed.
  return framed && !has_control_characters(line);
}

// "TIMED PULSE (target=soon; fired=now): hi" gives soon, now and hi. The times are kept as text
// and not checked.
std::optional<FiredAlarm> parse_fired_alarm(std::string_view body) {
  constexpr std::string_view kHead = "TIMED PULSE (";
  if (body.size() <= 12 || !starts_with(body, kHead)) return std::nullopt;
  std::string_view r = body.substr(kHead.size());
  // The first ')' closes the header, so the message may hold brackets but the two times may not.
  size_t close = r.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view h = r.substr(0, close);
  std::string_view m = r.substr(close + 1);
  // The separator is optional; without it the message is everything after the bracket.
  if (starts_with(m, ": ")) m.remove_prefix(2);
  if (!starts_with(h, "target=")) return std::nullopt;
  std::string_view h2 = h.substr(7);
  size_t semi = h2.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view t = h2.substr(0, semi);
  std::string_view u = trim_unicode_start(h2.substr(semi + 1));
  if (!starts_with(u, "fired=")) return std::nullopt;
  return FiredAlarm{std::string(t), std::string(u.substr(6)), std::string(m)};
}

// The order of the tests matters: suppression comes first, then a ready-made record from any
// sender, then the alarm form, and a message record takes whatever is left.
std::optional<std::string> event_record(std::string_view own_id, std::string_view sender, std::string_view body) {
  // The notice is dropped when it comes from another id; the listener's own text with the same
  // marker goes through.
  if (sender != own_id && body.find("[WORKING_PERCH_NOTICE]") != std::string_view::npos) return std::nullopt;
  if (body.size() >= 8 && starts_with(body, "<EVENT ") && ends_with(body, "</EVENT>") &&
      !has_control_characters(body))
    return std::string(body);
  // The alarm form counts only from the listener's own id, so the same text from another sender
  // becomes an ordinary message.
  if (sender == own_id) {
    if (auto alarm = parse_fired_alarm(body))
      return fmt::format("<EVENT type=\"alarm\" target-time=\"{}\" current-time=\"{}\">{}</EVENT>",
                         escape_attribute(alarm->target), escape_attribute(alarm->fired),
                         escape_content(alarm->message));
  }
  return fmt::format("<EVENT type=\"msg\" from=\"{}\">{}</EVENT>", escape_attribute(sender), escape_content(body));
}

std::vector<std::string> record_lines(const std::string& record, bool psyche, uint32_t group_id) {
  if (psyche || record.size() <= kWholeLineMax) return {record};
  std::vector<std::string> parts = cut(record, group_id);
  // A record that cannot be cut goes out whole, even above 400 bytes.
  if (parts.empty()) return {record};
  return parts;
}

uint32_t new_group_id() {
  auto nanos = unix_nanos();
  if (!nanos) return 0;
  // Narrowing first keeps the product within 64 bits and leaves its low 32 bits the same. The
  // multiplier is odd, so different low halves of the time give different ids.
  return static_cast<uint32_t>(static_cast<uint32_t>(*nanos) * 2135587861ULL);
}

std::optional<std::string> render_event(std::string_view own_id, std::string_view sender, std::string_view body,
                                        bool psyche) {
  auto record = event_record(own_id, sender, body);
  if (!record) return std::nullopt;
  // Skips the clock for records that will not be cut; record_lines ignores the 0 then.
  uint32_t group = record->size() > kWholeLineMax && !psyche ? new_group_id() : 0;
  std::string out;
  for (const std::string& line : record_lines(*record, psyche, group)) {
    out += line;
    out += '\n';
  }
  return out;
}

bool emit_event(std::string_view own_id, std::string_view sender, std::string_view body, bool psyche) {
  auto lines = render_event(own_id, sender, body, psyche);
  // A suppressed message counts as success, so false is left to mean a failed write.
  return !lines || write_stdout(*lines);
}

}  // namespace vesk

/*
 * Turns a classified Delivery into the text the host reads: a visitor builds one EVENT record, and
 * a record above 400 bytes is cut into EVENT-PART lines that a reader joins by group id and seq.
 * render_event runs the whole path, from the record through the group id and the cutting to the
 * line feeds. A record that cannot be cut goes out whole, however long it is.
 */
#include "message/event.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "console/console.h"
#include "foundation/text.h"

namespace vesk {

namespace {

constexpr size_t kWholeLineMax = 400;
// With one-digit seq numbers the framing takes 50 bytes besides the attributes; the other 6 let
// seq grow to 9999/9999 before a line passes 400. Later parts lack the blank before the
// attributes, hence 345 for them.
constexpr size_t kFirstPartBase = 344;  // 400 - 56 of part framing
constexpr size_t kFirstPartMin = 32;
constexpr size_t kLaterPartBudget = 345;

// End of a slice that starts at `start` with `budget` bytes, kept on a UTF-8
// character boundary: back to the nearest boundary after start, else forward.
size_t slice_end(std::string_view s, size_t start, size_t budget) {
  size_t end = std::min(s.size(), start + budget);
  if (is_utf8_boundary(s, end)) return end;
  // Never gives back start itself: an empty slice would keep the loop in cut from ending.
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
  size_t g = s.find('>', 1);
  if (g == std::string::npos) return {};
  std::string_view tag = std::string_view(s).substr(1, g - 1);
  std::string_view name = tag;
  std::string_view attrs;
  if (size_t blank = tag.find(' '); blank != std::string_view::npos) {
    name = tag.substr(0, blank);
    attrs = trim(tag.substr(blank));
  }
  // The length test keeps the subtraction below from wrapping: in "<EVENT </EVENT>" the first '>'
  // is the closing tag's own, so nothing follows it although the text ends as required.
  if (name != "EVENT" || s.size() - (g + 1) < 8 || !ends_with(s, "</EVENT>")) return {};
  std::string_view content = std::string_view(s).substr(g + 1, s.size() - 8 - (g + 1));
  // Attributes of 312 bytes leave 32 for content and are cut; 313 leave 31 and the record stays
  // whole.
  size_t first = attrs.size() > kFirstPartBase ? 0 : kFirstPartBase - attrs.size();
  if (first < kFirstPartMin) return {};

  std::vector<std::string_view> slices;
  // A cut may fall inside an entity such as "&amp;", so a reader must join the parts before
  // undoing the escaping.
  for (size_t start = 0, budget = first; start < content.size(); budget = kLaterPartBudget) {
    size_t end = slice_end(content, start, budget);
    slices.push_back(content.substr(start, end - start));
    start = end;
  }
  if (slices.empty()) return {};
  std::vector<std::string> lines;
  const size_t n = slices.size();
  for (size_t i = 0; i < n; ++i) {
    if (i == 0 && !attrs.empty())
      lines.push_back(fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{:08x}\" {}>{}</EVENT-PART>", i + 1, n, group_id,
                                  attrs, slices[i]));
    else
      lines.push_back(
          fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{:08x}\">{}</EVENT-PART>", i + 1, n, group_id, slices[i]));
  }
  return lines;
}

// The record of each kind of delivery.
struct RecordOf {
  const Delivery& d;
  std::string operator()(const PlainMessage& m) const {
    return fmt::format("<EVENT type=\"msg\" from=\"{}\">{}</EVENT>", escape_attribute(d.sender),
                       escape_content(m.body));
  }
  std::string operator()(const FiredAlarm& a) const {
    return fmt::format("<EVENT type=\"alarm\" target-time=\"{}\" current-time=\"{}\">{}</EVENT>",
                       escape_attribute(a.target.text), escape_attribute(a.fired.text), escape_content(a.message));
  }
  // Already a record: escaping it again would turn its tags into text.
  std::string operator()(const PassedRecord& r) const { return r.text; }
};

}  // namespace

bool is_record_line(std::string_view line) {
  bool framed = (starts_with(line, "<EVENT ") && ends_with(line, "</EVENT>")) ||
                (starts_with(line, "<EVENT-PART ") && ends_with(line, "</EVENT-PART>"));
  return framed && !has_control_characters(line);
}

std::string event_record(const Delivery& delivery) { return std::visit(RecordOf{delivery}, delivery.kind); }

std::optional<std::string> event_record(std::string_view own_id, std::string_view sender, std::string_view body) {
  auto delivery = classify_delivery(own_id, sender, body, {});
  if (!delivery) return std::nullopt;
  return event_record(*delivery);
}

std::vector<std::string> record_lines(const std::string& record, bool psyche, uint32_t group_id) {
  if (psyche || record.size() <= kWholeLineMax) return {record};
  std::vector<std::string> parts = cut(record, group_id);
  if (parts.empty()) return {record};
  return parts;
}

uint32_t new_group_id() {
  auto nanos = unix_nanos();
  if (!nanos) return 0;
  // The multiplier is odd, so an id repeats only for times a multiple of 2^32 ns (about 4.3 s)
  // apart. The product of two 32-bit factors fits in 64 bits.
  return static_cast<uint32_t>(static_cast<uint32_t>(*nanos) * 2135587861ULL);
}

std::string render_event(const Delivery& delivery, bool psyche) {
  std::string record = event_record(delivery);
  uint32_t group = record.size() > kWholeLineMax && !psyche ? new_group_id() : 0;
  std::string out;
  for (const std::string& line : record_lines(record, psyche, group)) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace vesk

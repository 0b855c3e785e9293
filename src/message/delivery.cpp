#include "message/delivery.h"

#include <fmt/format.h>

#include <set>

#include "base/clock.h"
#include "foundation/text.h"
#include "message/event_text.h"
#include "message/wire.h"

namespace vesk {

namespace {

constexpr std::string_view kNotice = "[WORKING_PERCH_NOTICE]";
constexpr std::string_view kAlarmHead = "TIMED PULSE (";

// A body that is passed on as the record it already is.
bool is_passed_record(std::string_view body) {
  return body.size() >= 8 && starts_with(body, "<EVENT ") && ends_with(body, "</EVENT>") &&
         !has_control_characters(body);
}

// An attribute name: not empty, and none of the characters that delimit
// names and values.
bool is_attribute_name(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\n\r\"'<>=&/") == std::string_view::npos;
}

// `<EVENT a="v" ...>content</EVENT>` read back. None when the text does not
// have that shape or names an attribute twice: a record with a repeated name
// is malformed (as in XML), and which of its values the writer meant cannot
// be known.
std::optional<RecordParts> read_record(std::string_view record) {
  size_t gt = record.find('>');
  if (gt == std::string_view::npos || !ends_with(record, "</EVENT>") || gt + 8 > record.size()) return std::nullopt;
  std::string_view attrs = record.substr(7, gt - 7);
  RecordParts out;
  std::set<std::string_view> names;
  while (!(attrs = trim(attrs)).empty()) {
    size_t eq = attrs.find("=\"");
    if (eq == std::string_view::npos) return std::nullopt;
    size_t close = attrs.find('"', eq + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(attrs.substr(0, eq));
    if (!is_attribute_name(name) || !names.insert(name).second) return std::nullopt;
    out.attributes.emplace_back(std::string(name), unescape_event_text(attrs.substr(eq + 2, close - eq - 2)));
    attrs.remove_prefix(close + 1);
  }
  out.content = unescape_event_text(record.substr(gt + 1, record.size() - 8 - (gt + 1)));
  return out;
}

AlarmTime alarm_time(std::string text) {
  auto epoch = parse_iso_datetime(text);
  return {std::move(text), epoch};
}

}  // namespace

std::optional<Delivery> classify_delivery(std::string_view own_id, std::string_view sender, std::string_view body,
                                          std::string_view id) {
  if (sender != own_id && body.find(kNotice) != std::string_view::npos) return std::nullopt;
  Delivery d{std::string(sender), std::string(id), PlainMessage{}};
  if (is_passed_record(body)) {
    d.kind = PassedRecord{std::string(body), read_record(body)};
    return d;
  }
  // Only the listener's own id stores fired alarms; from anyone else the
  // same text is a message.
  if (sender == own_id)
    if (auto alarm = parse_fired_alarm(body)) {
      d.kind = FiredAlarm{alarm_time(std::move(alarm->target)), alarm_time(std::move(alarm->fired)),
                          std::move(alarm->message)};
      return d;
    }
  d.kind = PlainMessage{std::string(body)};
  return d;
}

std::optional<Delivery> stored_delivery(std::string_view own_id, const Message& stored) {
  auto [sender, body] = received_form(stored.sender, stored.body);
  return classify_delivery(own_id, sender, body, stored.id);
}

std::string fired_alarm_text(int64_t target_epoch, int64_t fired_epoch, std::string_view message) {
  return fmt::format("TIMED PULSE (target={}; fired={}): {}", iso_local_time(target_epoch), iso_local_time(fired_epoch),
                     message);
}

std::optional<FiredAlarmText> parse_fired_alarm(std::string_view body) {
  if (!starts_with(body, kAlarmHead)) return std::nullopt;
  std::string_view r = body.substr(kAlarmHead.size());
  size_t close = r.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view h = r.substr(0, close);
  std::string_view m = r.substr(close + 1);
  if (starts_with(m, ": ")) m.remove_prefix(2);
  if (!starts_with(h, "target=")) return std::nullopt;
  std::string_view h2 = h.substr(7);
  size_t semi = h2.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view t = h2.substr(0, semi);
  std::string_view u = trim_unicode_start(h2.substr(semi + 1));
  if (!starts_with(u, "fired=")) return std::nullopt;
  return FiredAlarmText{std::string(t), std::string(u.substr(6)), std::string(m)};
}

}  // namespace vesk

#include "message/event_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "foundation/text.h"

namespace vesk {

namespace {

using ojson = nlohmann::ordered_json;

void add_time(ojson& obj, const std::string& name, const AlarmTime& time) {
  obj[name + "_epoch"] = time.epoch ? ojson(*time.epoch) : ojson(nullptr);
  obj[name + "_time"] = time.text;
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

// The members of each kind of delivery.
struct ObjectOf {
  const Delivery& d;
  ojson operator()(const PlainMessage& m) const { return message(m.body); }
  ojson operator()(const FiredAlarm& a) const {
    ojson obj{{"type", "alarm"}, {"from", d.sender}, {"body", a.message}};
    add_time(obj, "target", a.target);
    add_time(obj, "fired", a.fired);
    return obj;
  }
  // A record a peer wrote is never one of the listener's own objects, even
  // when it claims type="alarm": it keeps its attributes apart.
  ojson operator()(const PassedRecord& r) const {
    if (!r.parts) return message(r.text);
    ojson attributes = ojson::object();
    for (const auto& [name, value] : r.parts->attributes) attributes[name] = value;
    return ojson{
        {"type", "record"}, {"from", d.sender}, {"attributes", std::move(attributes)}, {"body", r.parts->content}};
  }
  ojson message(const std::string& body) const { return ojson{{"type", "msg"}, {"from", d.sender}, {"body", body}}; }
};

}  // namespace

std::string json_record(const Delivery& delivery) {
  std::string line = dump_line(std::visit(ObjectOf{delivery}, delivery.kind));
  // The id first: ids need no JSON escaping (is_message_id).
  if (!delivery.id.empty() && line.size() > 1 && line.front() == '{' && line[1] != '}')
    line.insert(1, "\"id\":\"" + delivery.id + "\",");
  return line;
}

std::optional<std::string> json_record(std::string_view own_id, std::string_view sender, std::string_view body) {
  auto delivery = classify_delivery(own_id, sender, body, {});
  if (!delivery) return std::nullopt;
  return json_record(*delivery);
}

std::string json_pulse_trigger(int64_t epoch) {
  return dump_line(ojson{{"type", "pulse_trigger"}, {"ended_epoch", epoch}, {"ended_time", iso_local_time(epoch)}});
}

std::string render_json_event(const Delivery& delivery) { return json_record(delivery) + "\n"; }

}  // namespace vesk

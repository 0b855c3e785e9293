// The JSON-lines form of what the listener hands to the host (`vesk poll
// --format jsonl`): one compact JSON object per delivery (delivery.h), never
// cut.
//
// Every object of a delivery starts with "id": the message id, the same for
// every copy of one message, by which a host drops a repeat.
//
//   {"type":"msg","from":S,"body":B}
//   {"type":"alarm","from":ID,"body":M,"target_epoch":N,"target_time":T,"fired_epoch":N,"fired_time":T}
//       an alarm of this listener fired: its times as stored (T) and as
//       epoch seconds (N; null when the stored text is no date-time)
//   {"type":"record","from":S,"attributes":{NAME:VALUE,...},"body":C}
//       a record passed on: its attributes by their names as written, in
//       their order, and its content as "body", escaping undone. Whatever
//       type the record claims, it never becomes an "alarm" object. A record
//       that cannot be read back (an attribute named twice, say) is a "msg"
//       object with the record text as "body".
//   {"type":"pulse_trigger","ended_epoch":N,"ended_time":T}   the lifetime ended
//
// Every object is one line for any line reader: besides JSON's own escapes,
// U+007F, U+0080 to U+009F, U+2028 and U+2029 are written as \uXXXX.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message/delivery.h"

namespace vesk {

// The object of one delivery: its id first ("id", when it has one), then
// the members above.
std::string json_record(const Delivery& delivery);
// The object of a message classified (classify_delivery) without an id, or
// none when it is not delivered.
std::optional<std::string> json_record(std::string_view own_id, std::string_view sender, std::string_view body);
// The object written when the lifetime ends.
std::string json_pulse_trigger(int64_t epoch);

// The delivery's object as written, with its line feed.
std::string render_json_event(const Delivery& delivery);

}  // namespace vesk

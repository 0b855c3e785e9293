// The JSON-lines form of what the listener hands to the host (`vesk poll
// --format jsonl`): one compact JSON object per delivered record, never cut,
// with the same record selection as the EVENT lines.
//
// Every object of a delivery starts with "id": the message id, the same for
// every copy of one message, by which a host drops a repeat.
//
//   {"type":"msg","from":S,"body":B}
//   {"type":"alarm","from":ID,"body":M,"target_epoch":N,"target_time":T,"fired_epoch":N,"fired_time":T}
//       an alarm of this listener fired (from its own id, "TIMED PULSE ...")
//   {"type":"record","from":S,"attributes":{NAME:VALUE,...},"body":C}
//       a body that already is an EVENT record without control characters
//       (file drops travel so): its attributes by their names as written, in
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

namespace vesk {

// The object for one delivered message, or none when it is suppressed.
std::optional<std::string> json_record(std::string_view own_id, std::string_view sender, std::string_view body);
// The object written when the lifetime ends.
std::string json_pulse_trigger(int64_t epoch);

// The object as written: the message id first ("id", when given), then the
// members above, and a line feed; none when it is suppressed.
std::optional<std::string> render_json_event(std::string_view own_id, std::string_view sender, std::string_view body,
                                             std::string_view message_id);
// Writes the message's object and a line feed to standard output. False when
// standard output can no longer be written.
bool emit_json_event(std::string_view own_id, std::string_view sender, std::string_view body,
                     std::string_view message_id = {});

}  // namespace vesk

// The JSON-lines form of what the listener hands to the host (`vesk poll
// --format jsonl`): one compact JSON object per delivered record, never cut,
// with the same record selection as the EVENT lines.
//
// Every object of a delivery starts with "id": the message id, the same for
// every copy of one message, by which a host drops a repeat.
//
//   {"type":"msg","from":S,"body":B}
//   {"type":"alarm","from":ID,"body":M,"target_epoch":N,"target_time":T,"fired_epoch":N,"fired_time":T}
//   {"type":"file_drop","from":ID,"kind":K,"path":P,"body":""}
//   {"type":<type attribute>,...}   any other EVENT record passed on (a body
//                                   that is a record without control characters): its
//                                   attributes (with "-" as "_") and its content as "body"
//   {"type":"pulse_trigger","ended_epoch":N,"ended_time":T}   the lifetime ended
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

// EVENT records: what the listener hands to the agent host on standard
// output, one record per line. Records longer than 400 bytes are cut into
// EVENT-PART lines that share a group id.
//
// Every line written is exactly one line for any line reader: it starts with
// "<EVENT " or "<EVENT-PART ", ends with "</EVENT>" or "</EVENT-PART>" and
// holds no character that some reader takes as a line end; text in it is
// escaped as event_text.h says.
//
// The record of each kind of delivery (delivery.h):
//   <EVENT type="msg" from="SENDER">BODY</EVENT>
//   <EVENT type="alarm" target-time="T" current-time="F">MESSAGE</EVENT>
//       with T and F the alarm's times as stored
//   a record passed on: its text unchanged
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/delivery.h"
#include "message/event_text.h"

namespace vesk {

// True when the text is one well-formed output line: "<EVENT " or
// "<EVENT-PART " up to "</EVENT>" or "</EVENT-PART>", with no control
// character but tab in it.
bool is_record_line(std::string_view line);

// The record of one delivery.
std::string event_record(const Delivery& delivery);
// The record of a message classified (classify_delivery) without an id, or
// none when it is not delivered.
std::optional<std::string> event_record(std::string_view own_id, std::string_view sender, std::string_view body);
// The lines a record is written as (without line feeds). group_id is used
// only when the record is cut.
std::vector<std::string> record_lines(const std::string& record, bool psyche, uint32_t group_id);
// Lowest 32 bits of (nanoseconds since the epoch x 2135587861); 0 before 1970.
uint32_t new_group_id();

// The delivery's record(s) as written, each line ending in a line feed.
std::string render_event(const Delivery& delivery, bool psyche);

}  // namespace vesk

// What the listener hands to its host, typed once. Every message it writes
// out, drained from its spool or taken straight off the wire, is classified
// here into a Delivery; the EVENT writer (event.h) and the JSON-lines writer
// (event_json.h) each render a Delivery and read no text of their own.
//
// The classification, first match wins:
//   1. from another id, a body holding "[WORKING_PERCH_NOTICE]": not
//      delivered at all;
//   2. a body that already is an EVENT record, "<EVENT " ... "</EVENT>" with
//      no control character but tab (event_text.h): a record passed on,
//      whoever sent it and whatever type it claims (file drops travel so);
//   3. from the listener's own id, a body in the stored form of a fired
//      alarm (below): a fired alarm;
//   4. anything else: a message.
//
// A fired alarm is stored in the spool as text, and spool files already hold
// it in this form, so it stays the form:
//   "TIMED PULSE (target=" T "; fired=" F ")" [": "] message
// T and F are local date-times with their offset as the alarm fired
// (2026-12-14T10:15:00+01:00; "@<epoch>" for an epoch the system cannot
// convert). Blanks before "fired=" are allowed; a row hand-written in this
// form may hold any text as T and F.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "storage/spool/message.h"

namespace vesk {

// A message as its sender wrote it.
struct PlainMessage {
  std::string body;
};

// One time of a fired alarm: the text as stored, which the records show
// as it is (the offset is the one of the zone the alarm fired in), and its
// seconds since the epoch when that text is a date-time with an offset or Z.
struct AlarmTime {
  std::string text;
  std::optional<int64_t> epoch;
};

struct FiredAlarm {
  AlarmTime target;  // when it was set for
  AlarmTime fired;   // when it fired
  std::string message;
};

// An EVENT record passed on as written. `parts` is the record read back:
// its attributes by name in the order written and its content, escaping
// undone; none when it cannot be read back (an attribute named twice, a
// value without quotes, ...).
struct RecordParts {
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string content;
};
struct PassedRecord {
  std::string text;
  std::optional<RecordParts> parts;
};

struct Delivery {
  std::string sender;  // a fired alarm's is the listener's own id
  // The message id (a fired alarm's key); empty when there is none.
  std::string id;
  std::variant<PlainMessage, FiredAlarm, PassedRecord> kind;
};

// The classification above of a message from `sender` with `body` and id
// `id`, for the listener `own_id`: a spool row or a message from the wire
// alike. None when it is not delivered.
std::optional<Delivery> classify_delivery(std::string_view own_id, std::string_view sender, std::string_view body,
                                          std::string_view id);

// A stored row as the host sees it, on every road that delivers one (the
// listener's start-up delivery, its drains when the host is idle or its
// patience ran out, and the MCP server's reads): its sender and body as a
// listener reads them off the frame of that message (received_form,
// wire.h), then classified. A row's sender is its from_id and nothing else:
// no road reads one out of a body. None when it is not delivered.
std::optional<Delivery> stored_delivery(std::string_view own_id, const Message& stored);

// The stored form of a fired alarm, its times written as local date-times.
std::string fired_alarm_text(int64_t target_epoch, int64_t fired_epoch, std::string_view message);

// The stored form read back, its three parts as they are written.
struct FiredAlarmText {
  std::string target;
  std::string fired;
  std::string message;
};
std::optional<FiredAlarmText> parse_fired_alarm(std::string_view body);

}  // namespace vesk

/*
 * Checks the JSON objects made for delivered messages, fired alarms and the end of the lifetime.
 * Most tests go through the record helper, which calls json_record and parses the line back, so
 * they compare values and not spelling. The parsed type sorts its keys, so member order is not
 * tested here.
 */
#include "vesk/poll/event_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesk {
namespace {

using json = nlohmann::json;

json record(std::string_view own, std::string_view sender, std::string_view body) {
  auto line = json_record(own, sender, body);
  EXPECT_TRUE(line.has_value());
  // Checked on the raw text, because the parser would accept a line feed between members as blank
  // space.
  EXPECT_EQ(line->find('\n'), std::string::npos) << *line;
  return json::parse(line.value_or("null"));
}

TEST(EventJson, MessagesKeepEveryCharacter) {
  // Holds a literal &amp; and <br>, which must come back as they are, and is long enough that an
  // EVENT line would be cut.
  const std::string body = "a<b & \"c\" 'd' &amp; <br>\n\r\t\x01 caf\xC3\xA9 \xE6\x97\xA5" + std::string(1000, 'z');
  auto j = record("me", "x&y", body);
  EXPECT_EQ(j, (json{{"type", "msg"}, {"from", "x&y"}, {"body", body}}));
}

TEST(EventJson, AlarmsCarryTimePairs) {
  auto j = record("me", "me", "TIMED PULSE (target=2026-12-14T10:15:00+01:00; fired=2026-12-14T10:15:02+01:00): hi");
  EXPECT_EQ(j["type"], "alarm");
  EXPECT_EQ(j["body"], "hi");
  // 10:15:00 at +01:00 is 09:15:00 UTC; the fired time two seconds later gives a number larger by
  // 2.
  EXPECT_EQ(j["target_epoch"], 1797239700);
  EXPECT_EQ(j["target_time"], "2026-12-14T10:15:00+01:00");
  EXPECT_EQ(j["fired_epoch"], 1797239702);
  // Times that cannot be parsed still make an alarm: the epoch is null and the text is kept.
  auto odd = record("me", "me", "TIMED PULSE (target=soon; fired=now): hi");
  EXPECT_TRUE(odd["target_epoch"].is_null());
  EXPECT_EQ(odd["target_time"], "soon");
  EXPECT_EQ(record("me", "other", "TIMED PULSE (target=a; fired=b): hi")["type"], "msg");
}

TEST(EventJson, RecordsPassedOnBecomeObjects) {
  auto drop = record("L-psyche", "L",
                     "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/a&amp;b&quot;\" from=\"L\"></EVENT>");
  EXPECT_EQ(drop, (json{{"type", "file_drop"}, {"kind", "commune"}, {"path", "/p/a&b\""}, {"from", "L"}, {"body", ""}}));
  auto other = record("me", "x", "<EVENT type=\"note\" some-thing=\"v\">a&lt;b<br>c</EVENT>");
  EXPECT_EQ(other["some_thing"], "v");
  EXPECT_EQ(other["body"], "a<b\nc");
  EXPECT_FALSE(json_record("me", "other", "x [WORKING_PERCH_NOTICE]").has_value());
  // A record with a line feed in it is a message like any other text.
  EXPECT_EQ(record("me", "x", "<EVENT type=\"note\">a\nb</EVENT>")["type"], "msg");
}

TEST(EventJson, PulseTrigger) {
  auto j = json::parse(json_pulse_trigger(1797239700));
  EXPECT_EQ(j["type"], "pulse_trigger");
  EXPECT_EQ(j["ended_epoch"], 1797239700);
  // The text is in local time, so just the year is compared; in mid-December it is the same in
  // every time zone.
  EXPECT_EQ(j["ended_time"].get<std::string>().substr(0, 4), "2026");
}

}  // namespace
}  // namespace vesk

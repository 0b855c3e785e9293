/*
 * Checks the JSON-lines objects by classifying raw sender and body texts through json_record and
 * parsing the line back, so classification and rendering are tested together. Parsed objects are
 * compared for content, raw lines where escapes or member order matter. These calls pass no
 * message id, so no expected object has an "id".
 */
#include "message/event_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/text.h"

namespace vesk {
namespace {

using json = nlohmann::json;

// Parses into plain nlohmann::json, which sorts its keys, so comparisons on the result say nothing
// about the order of members.
json record(std::string_view own, std::string_view sender, std::string_view body) {
  auto line = json_record(own, sender, body);
  EXPECT_TRUE(line.has_value());
  EXPECT_EQ(line->find('\n'), std::string::npos) << *line;
  return json::parse(line.value_or("null"));
}

TEST(EventJson, MessagesKeepEveryCharacter) {
  // Holds an "&amp;" that must not be decoded and over 1000 bytes that must not be cut, unlike in
  // the EVENT form.
  const std::string body = "a<b & \"c\" 'd' &amp; <br>\n\r\t\x01 caf\xC3\xA9 \xE6\x97\xA5" + std::string(1000, 'z');
  auto j = record("me", "x&y", body);
  EXPECT_EQ(j, (json{{"type", "msg"}, {"from", "x&y"}, {"body", body}}));
}

TEST(EventJson, AlarmsCarryTimePairs) {
  auto j = record("me", "me", "TIMED PULSE (target=2026-12-14T10:15:00+01:00; fired=2026-12-14T10:15:02+01:00): hi");
  EXPECT_EQ(j["type"], "alarm");
  EXPECT_EQ(j["body"], "hi");
  // 10:15:00 at +01:00 is 09:15:00 UTC; the alarm fired two seconds later, hence the epoch ending
  // in 702 below.
  EXPECT_EQ(j["target_epoch"], 1797239700);
  EXPECT_EQ(j["target_time"], "2026-12-14T10:15:00+01:00");
  EXPECT_EQ(j["fired_epoch"], 1797239702);
  auto odd = record("me", "me", "TIMED PULSE (target=soon; fired=now): hi");
  EXPECT_TRUE(odd["target_epoch"].is_null());
  EXPECT_EQ(odd["target_time"], "soon");
  EXPECT_EQ(record("me", "other", "TIMED PULSE (target=a; fired=b): hi")["type"], "msg");
}

// True when the line holds a byte sequence that some line reader takes as a
// line end or a terminal as a command.
bool holds_control(std::string_view line) {
  // Uses the same control_at as the writer, so it shows only that nothing control_at knows is
  // left; the expected escapes and the parse back check the rest.
  for (size_t i = 0; i < line.size(); ++i)
    if (control_at(line, i) != 0) return true;
  return false;
}

TEST(EventJson, EveryObjectIsOneLineForAnyReader) {
  using namespace std::string_literals;
  // Literals are split after a hex escape where the next letter would be read as another hex
  // digit. The row of characters that are not controls holds close neighbours: U+00A0 follows
  // U+009F, and U+2027 and U+202A enclose the two separators.
  struct Case {
    const char* name;
    std::string sender, body;
    std::string escaped;  // how the body's special characters must appear, when one is named
  } cases[] = {
      {"next line", "bob", "a\xC2\x85" "b", "a\\u0085b"},
      {"line separator", "bob", "a\xE2\x80\xA8" "b", "a\\u2028b"},
      {"paragraph separator", "bob", "a\xE2\x80\xA9" "b", "a\\u2029b"},
      {"delete", "bob", "a\x7F" "b", "a\\u007fb"},
      {"control sequence introducer", "bob", "a\xC2\x9B" "2J", "a\\u009b2J"},
      {"first and last C1", "bob", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
      {"C0 characters", "bob", "nul\0 vt\v ff\f fs\x1C cr\r lf\n esc\x1B"s, ""},
      {"in the sender", "a\xC2\x85\xE2\x80\xA8" "b", "hi", ""},
      {"in a record passed on", "bob", "<EVENT type=\"note\" a=\"\xC2\x85\">x\xE2\x80\xA9y</EVENT>", ""},
      {"not control characters", "bob", "nbsp\xC2\xA0 \xC2\xA0 e\xCC\x81 \xE2\x80\xA7 \xE2\x80\xAA", ""},
  };
  for (const auto& c : cases) {
    auto line = json_record("me", c.sender, c.body);
    ASSERT_TRUE(line) << c.name;
    EXPECT_FALSE(holds_control(*line)) << c.name << ": " << *line;
    if (!c.escaped.empty()) {
      EXPECT_NE(line->find(c.escaped), std::string::npos) << c.name << ": " << *line;
    }
    auto j = json::parse(*line);
    EXPECT_EQ(j["from"], c.sender) << c.name;
    // A record's "body" is its decoded content, not the text that was sent, so only messages can
    // be compared with the input.
    if (j["type"] == "msg") {
      EXPECT_EQ(j["body"], c.body) << c.name;
    }
  }
  // Characters that only look alike pass unchanged.
  EXPECT_NE(json_record("me", "bob", "nbsp\xC2\xA0")->find("nbsp\xC2\xA0"), std::string::npos);
}

TEST(EventJson, RecordsPassedOnKeepTheirAttributesApart) {
  auto drop = record("L-psyche", "L",
                     "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/a&amp;b&quot;\" from=\"L\"></EVENT>");
  // The record's own "from" stays inside "attributes" and cannot replace the sender's. The nested
  // pairs become an object because each is a two-element list starting with a string.
  EXPECT_EQ(drop, (json{{"type", "record"},
                        {"from", "L"},
                        {"attributes", {{"type", "file_drop"}, {"kind", "commune"}, {"path", "/p/a&b\""}, {"from", "L"}}},
                        {"body", ""}}));
  // Names stay as written, in their order; content is decoded.
  auto other = json_record("me", "x", "<EVENT some-thing=\"v\" type=\"note\" body=\"b\">a&lt;b<br>c&#133;</EVENT>");
  // Compared as raw text because parsing would lose the order. The "&#133;" is first decoded to
  // U+0085, then written as a JSON escape.
  EXPECT_EQ(other, R"({"type":"record","from":"x","attributes":{"some-thing":"v","type":"note","body":"b"},)"
                   R"("body":"a<b\nc\u0085"})");
  EXPECT_FALSE(json_record("me", "other", "x [WORKING_PERCH_NOTICE]").has_value());
  // A record with a line feed in it is a message like any other text.
  EXPECT_EQ(record("me", "x", "<EVENT type=\"note\">a\nb</EVENT>")["type"], "msg");
}

TEST(EventJson, ARecordClaimingToBeAnAlarmIsNoAlarm) {
  // Even from the listener's own id: only its fired alarms are alarm objects.
  for (const char* sender : {"me", "peer"}) {
    auto j = record("me", sender,
                    "<EVENT type=\"alarm\" target-time=\"2026-12-14T10:15:00+01:00\" "
                    "current-time=\"2026-12-14T10:15:02+01:00\">forged</EVENT>");
    EXPECT_EQ(j["type"], "record") << sender;
    EXPECT_EQ(j["attributes"]["type"], "alarm") << sender;
    EXPECT_EQ(j["body"], "forged") << sender;
    // Absence is the test: a real alarm has this member even when its time is unreadable, then as
    // null.
    EXPECT_FALSE(j.contains("target_epoch")) << sender;
  }
}

TEST(EventJson, RecordsThatCannotBeReadBackAreMessages) {
  // Each text has the outer form of a record, so it is classified as one, but its attributes
  // cannot be read back. The object must then carry the whole text, tags included.
  for (std::string body : std::vector<std::string>{
           "<EVENT type=\"note\" a=\"1\" a=\"2\">named twice</EVENT>",
           "<EVENT type=\"alarm\" type=\"msg\">type twice</EVENT>",
           "<EVENT type=\"note\" a b=\"1\">blank in a name</EVENT>",
           "<EVENT =\"1\">no name</EVENT>",
           "<EVENT type=\"note\" a=\"1>unclosed</EVENT>",
           "<EVENT type=note>unquoted</EVENT>",
       }) {
    EXPECT_EQ(record("me", "peer", body), (json{{"type", "msg"}, {"from", "peer"}, {"body", body}})) << body;
  }
}

TEST(EventJson, PulseTrigger) {
  auto j = json::parse(json_pulse_trigger(1797239700));
  EXPECT_EQ(j["type"], "pulse_trigger");
  EXPECT_EQ(j["ended_epoch"], 1797239700);
  // The time is written in the zone of the machine running the test; in mid-December no offset can
  // change the year, so only that is compared.
  EXPECT_EQ(j["ended_time"].get<std::string>().substr(0, 4), "2026");
}

}  // namespace
}  // namespace vesk

/*
 * Exercises the alarm file of a listener through real files in a fresh TempHome per test that
 * touches the disk. Alarms go in through schedule_alarm or save_pulse_file and come back through
 * read_pulse_array, which gives the raw JSON array, and alarm_entries, which picks the usable
 * alarms from it. Exact text comparisons pin the layout on disk, and other checks cover damaged
 * input and the temporary file used for replacement.
 */
#include "vesk/new_alarm/pulse.h"

#include <gtest/gtest.h>

#include "common/veskery/layout.h"
#include "test_support.h"

namespace vesk {
namespace {

using test::read_text;
using test::TempHome;
using test::write_text;

TEST(Pulse, FirstAlarmWritesTheSevenLineLayout) {
  TempHome h;
  schedule_alarm("demo", 1700000000, "say \"hi\"");
  // The message appears twice, under "message" and "purpose", and no line feed follows the closing
  // bracket.
  EXPECT_EQ(read_text(h.pulse("demo")),
            "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"say \\\"hi\\\"\",\n"
            "    \"purpose\": \"say \\\"hi\\\"\"\n  }\n]");
  EXPECT_FALSE(fs::exists(h.trov() / "pulses" / "demo.json.tmp"));
}

TEST(Pulse, MessagesSurviveAWriteAndARead) {
  TempHome h;
  const std::string tricky = "q\"uote \\back\\ line\nbreak\ttab \x01 caf\xC3\xA9 \xF0\x9F\x94\x94";
  schedule_alarm("a", -5, tricky);
  schedule_alarm("a", 9223372036854775807, "max");
  auto entries = alarm_entries(read_pulse_array(h.pulse("a")));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (AlarmEntry{-5, tricky}));
  EXPECT_EQ(entries[1].epoch, 9223372036854775807);
  // The control byte must be stored as a JSON escape, not raw.
  EXPECT_NE(read_text(h.pulse("a")).find("\\u0001"), std::string::npos);
}

TEST(Pulse, UnreadableFilesStartOverAndForeignElementsAreKept) {
  TempHome h;
  // In turn: a truncated array, an object instead of an array, plain text, an array with trailing
  // text, and a string with invalid UTF-8.
  for (std::string junk : std::vector<std::string>{"[", "{\"epoch\": 1}", "not json", "[] x", std::string("[\"\xFF\"]")}) {
    write_text(h.pulse("a"), junk);
    schedule_alarm("a", 5, "new");
    EXPECT_EQ(read_pulse_array(h.pulse("a")).size(), 1u) << junk;
  }
  write_text(h.pulse("a"), "[]");
  schedule_alarm("a", 5, "only");
  EXPECT_EQ(alarm_entries(read_pulse_array(h.pulse("a"))), (std::vector<AlarmEntry>{{5, "only"}}));
  write_text(h.pulse("a"), R"( [{"epoch":1,"message":"m","extra":{"k":[1]}}, 42, "s"] )");
  schedule_alarm("a", 2, "n");
  auto arr = read_pulse_array(h.pulse("a"));
  // Foreign elements keep their place and their key order, and the new alarm goes last.
  EXPECT_EQ(arr.dump(), R"([{"epoch":1,"message":"m","extra":{"k":[1]}},42,"s",{"epoch":2,"message":"n","purpose":"n"}])");
  EXPECT_EQ(alarm_entries(arr), (std::vector<AlarmEntry>{{1, "m"}, {2, "n"}}));
}

TEST(Pulse, OnlyIntegerEpochsInRangeQualify) {
  // 1e9 is a whole number but JSON parsing makes it floating point, so it is dropped;
  // 9223372036854775808 is one above the int64_t maximum.
  auto arr = nlohmann::ordered_json::parse(
      R"([{"epoch":1.5,"message":"a"},{"epoch":1e9,"message":"b"},{"epoch":"1","message":"c"},)"
      R"({"epoch":9223372036854775808,"message":"d"},{"epoch":-3,"message":"e"},{"epoch":4,"message":5},)"
      R"({"message":"f"},{"epoch":6,"message":"g","purpose":"x"}])");
  EXPECT_EQ(alarm_entries(arr), (std::vector<AlarmEntry>{{-3, "e"}, {6, "g"}}));
}

TEST(Pulse, SaveWritesEpochAndMessageOnly) {
  TempHome h;
  fs::path p = h.root() / "p.json";
  save_pulse_file(p, {});
  EXPECT_EQ(read_text(p), "[]");
  save_pulse_file(p, {{1, "a"}, {2, "b"}});
  EXPECT_EQ(read_text(p), "[\n  {\n    \"epoch\": 1,\n    \"message\": \"a\"\n  },\n  {\n    \"epoch\": 2,\n    \"message\": \"b\"\n  }\n]");
  EXPECT_FALSE(fs::exists(h.root() / "p.json.tmp"));
  // A path without a directory part writes its temporary file in the current directory.
  auto old = fs::current_path();
  fs::current_path(h.root());
  save_pulse_file("bare.json", {{3, "c"}});
  fs::current_path(old);
  EXPECT_EQ(alarm_entries(read_pulse_array(h.root() / "bare.json")), (std::vector<AlarmEntry>{{3, "c"}}));
}

TEST(Pulse, FailedRenameLeavesTheOldFile) {
  TempHome h;
  fs::path p = h.root() / "dir-target";
  fs::create_directories(p / "inside");  // rename over a non-empty directory fails
  replace_file_atomically(p, h.root() / "t.tmp", "[]");
  EXPECT_TRUE(fs::is_directory(p));
  // After the failed rename the new text remains in the temporary file.
  EXPECT_EQ(read_text(h.root() / "t.tmp"), "[]");
}

}  // namespace
}  // namespace vesk

/*
 * Checks the alarm file's writers and readers against real files: its exact text, what survives a
 * round trip, and what happens when parsing, locking or replacing fails. Tests that touch the disk
 * each make a TempHome, so a file of the same id in one test does not reach another. Most go in
 * through schedule_alarm or cancel_alarms and look at the result twice, as raw text for layout and
 * untouched bytes, and through read_pulse_array and alarm_entries for meaning. A failed write has
 * to show both an error and the old content, so those tests compare the two together.
 */
#include "alarms/pulse.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "storage/veskery/layout.h"
#include "test_support.h"

namespace vesk {
namespace {

using test::read_text;
using test::TempHome;
using test::write_text;

TEST(Pulse, FirstAlarmWritesTheLayoutWithAKey) {
  TempHome h;
  ASSERT_TRUE(schedule_alarm("demo", 1700000000, "say \"hi\"").ok());
  // The key is random, so the text is matched by pattern; regex_match must cover the whole file,
  // which makes a final newline or a fifth member fail too. The message's quotes are expected as
  // \" in the file.
  std::regex layout(
      "\\[\n  \\{\n    \"epoch\": 1700000000,\n    \"message\": \"say \\\\\"hi\\\\\"\",\n"
      "    \"purpose\": \"say \\\\\"hi\\\\\"\",\n    \"key\": \"[0-9a-f]{32}\"\n  \\}\n\\]");
  EXPECT_TRUE(std::regex_match(read_text(h.pulse("demo")), layout)) << read_text(h.pulse("demo"));
  // The temporary file is gone once renamed into place, while the lock file stays behind for the
  // next writer to lock.
  EXPECT_FALSE(fs::exists(h.trov() / "pulses" / "demo.json.tmp"));
  EXPECT_TRUE(fs::exists(h.trov() / "pulses" / "demo.json.lock"));
}

TEST(Pulse, MessagesSurviveAWriteAndARead) {
  TempHome h;
  // Mixes what JSON has to escape (quotes, backslashes, control characters) with two-byte and
  // four-byte UTF-8, which must come back byte for byte.
  const std::string tricky = "q\"uote \\back\\ line\nbreak\ttab \x01 caf\xC3\xA9 \xF0\x9F\x94\x94";
  ASSERT_TRUE(schedule_alarm("a", -5, tricky).ok());
  // The largest signed 64-bit value; a detour through double would round it and fail the
  // comparison below.
  ASSERT_TRUE(schedule_alarm("a", 9223372036854775807, "max").ok());
  auto entries = alarm_entries(read_pulse_array(h.pulse("a")));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (AlarmEntry{-5, tricky}));
  EXPECT_EQ(entries[1].epoch, 9223372036854775807);
  // The control byte 0x01 stands in the file as an escape, since raw control characters are not
  // allowed inside a JSON string.
  EXPECT_NE(read_text(h.pulse("a")).find("\\u0001"), std::string::npos);
  auto array = read_pulse_array(h.pulse("a"));
  EXPECT_NE(array[0]["key"], array[1]["key"]);
}

// A file the writers cannot parse holds alarms someone may still want: it is
// never replaced, and the error names the file and what is wrong with it.
TEST(Pulse, MalformedFilesAreRefusedAndLeftUntouched) {
  TempHome h;
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[{\"epoch\": 1, \"message\": \"m\"},]", "is not valid JSON"},
      {"[\n  {\n    \"epoch\": 1,\n    \"mess", "is not valid JSON"},
      {"[] x", "is not valid JSON"},
      {"not json", "is not valid JSON"},
      {"{\"epoch\": 1}", "holds a JSON object, not a JSON array"},
      {"\"[]\"", "holds a JSON string"},
      {"[\"\xFF\"]", "is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_text(h.pulse("a"), c.text);
    Status s = schedule_alarm("a", 5, "new");
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_NE(s.error().text.find(test::json_path(h.pulse("a"))), std::string::npos) << s.error().text;
    EXPECT_NE(s.error().text.find(c.error), std::string::npos) << s.error().text;
    // The first case visibly holds an alarm at epoch 1, yet cancelling that epoch must fail as
    // well instead of rewriting what could be salvaged.
    auto cancelled = cancel_alarms("a", 1, std::nullopt);
    EXPECT_FALSE(cancelled.ok()) << c.text;
    EXPECT_EQ(read_text(h.pulse("a")), c.text);
    EXPECT_TRUE(read_pulse_array(h.pulse("a")).empty());  // the listener reads it as no alarms
  }
  // Nothing to lose: an empty or blank file takes the new alarm.
  for (std::string blank : {"", " \n"}) {
    write_text(h.pulse("a"), blank);
    ASSERT_TRUE(schedule_alarm("a", 5, "only").ok());
    EXPECT_EQ(alarm_entries(read_pulse_array(h.pulse("a"))), (std::vector<AlarmEntry>{{5, "only"}}));
  }
}

TEST(Pulse, ForeignElementsAreKept) {
  TempHome h;
  write_text(h.pulse("a"), R"( [{"epoch":1,"message":"m","extra":{"k":[1]}}, 42, "s"] )");
  ASSERT_TRUE(schedule_alarm("a", 2, "n").ok());
  auto arr = read_pulse_array(h.pulse("a"));
  ASSERT_EQ(arr.size(), 4u);
  // Only the added element's random key is taken out, so that the rest can be compared as one
  // exact text; ordered_json keeps members in insertion order.
  arr[3].erase("key");
  EXPECT_EQ(arr.dump(), R"([{"epoch":1,"message":"m","extra":{"k":[1]}},42,"s",{"epoch":2,"message":"n","purpose":"n"}])");
  // The number and the string are skipped as alarms although they were kept in the file.
  EXPECT_EQ(alarm_entries(arr), (std::vector<AlarmEntry>{{1, "m"}, {2, "n"}}));
}

TEST(Pulse, OnlyIntegerEpochsInRangeQualify) {
  // Near misses beside two good entries: 1e9 is a whole number but parses as floating point, and
  // 9223372036854775808 is one more than the signed 64-bit maximum. The extra "purpose" of the
  // last one does not disqualify it.
  auto arr = nlohmann::ordered_json::parse(
      R"([{"epoch":1.5,"message":"a"},{"epoch":1e9,"message":"b"},{"epoch":"1","message":"c"},)"
      R"({"epoch":9223372036854775808,"message":"d"},{"epoch":-3,"message":"e"},{"epoch":4,"message":5},)"
      R"({"message":"f"},{"epoch":6,"message":"g","purpose":"x"}])");
  EXPECT_EQ(alarm_entries(arr), (std::vector<AlarmEntry>{{-3, "e"}, {6, "g"}}));
}

// Whenever the alarm did not reach the file, the writer says so and the
// file keeps what it held.
TEST(Pulse, WritesThatFailAreReported) {
  TempHome h;
  ASSERT_TRUE(schedule_alarm("a", 1, "kept").ok());
  std::string before = read_text(h.pulse("a"));
  // A non-empty directory under the temporary name makes opening it for writing fail, whatever the
  // user's permissions, so the error must come before the rename.
  fs::create_directories(h.trov() / "pulses" / "a.json.tmp" / "inside");
  Status s = schedule_alarm("a", 2, "lost");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("a.json.tmp"), std::string::npos) << s.error().text;
  EXPECT_EQ(read_text(h.pulse("a")), before);

  fs::create_directories(h.trov() / "pulses" / "b.json.lock" / "inside");  // a lock file that cannot be opened
  s = schedule_alarm("b", 2, "lost");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("cannot lock"), std::string::npos) << s.error().text;
  // Without the lock nothing may be written, not even a first file for a new id.
  EXPECT_FALSE(fs::exists(h.pulse("b")));
}

TEST(Pulse, ConcurrentWritersKeepEveryAlarm) {
  TempHome h;
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  // Worker threads only count their failures; the main thread checks the sum after joining them.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own range of epochs, for example 3000 to 3024 for thread 3. If two
      // writers read the same old array, the later rename would drop the other's alarm and the
      // final count would fall below 8 * 25 = 200.
      for (int i = 0; i < kEach; ++i)
        if (!schedule_alarm("a", t * 1000 + i, "m").ok()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(alarm_entries(read_pulse_array(h.pulse("a"))).size(), size_t{kThreads * kEach});
}

TEST(Pulse, CancelRemovesTheMatchingAlarmsOnly) {
  TempHome h;
  // Two identical alarms at epoch 10 are both to go in one call, while the one with another
  // message and the one at another epoch stay.
  for (auto [epoch, message] : std::vector<std::pair<int64_t, std::string>>{{10, "x"}, {10, "y"}, {10, "x"}, {20, "x"}})
    ASSERT_TRUE(schedule_alarm("a", epoch, message).ok());
  write_text(h.pulse("b"), "[]");
  auto removed = cancel_alarms("a", 10, "x");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(alarm_entries(read_pulse_array(h.pulse("a"))), (std::vector<AlarmEntry>{{10, "y"}, {20, "x"}}));
  // Without a message the epoch alone decides, which now takes the remaining "y".
  EXPECT_EQ(*cancel_alarms("a", 10, std::nullopt), 1u);
  auto stamp = fs::last_write_time(h.pulse("a"));
  EXPECT_EQ(*cancel_alarms("a", 10, std::nullopt), 0u);
  EXPECT_EQ(fs::last_write_time(h.pulse("a")), stamp);  // nothing removed, nothing rewritten
  EXPECT_EQ(alarm_entries(read_pulse_array(h.pulse("a"))), (std::vector<AlarmEntry>{{20, "x"}}));
  // An id without a file counts as having no alarms, and cancelling must not create the file.
  EXPECT_EQ(*cancel_alarms("nobody", 10, std::nullopt), 0u);
  EXPECT_FALSE(fs::exists(h.pulse("nobody")));
}

TEST(Pulse, ReplaceWritesThroughTheTemporarySibling) {
  TempHome h;
  fs::path p = h.root() / "p.json";
  ASSERT_TRUE(write_pulse_array(p, nlohmann::ordered_json::array()).ok());
  EXPECT_EQ(read_text(p), "[]");
  EXPECT_FALSE(fs::exists(h.root() / "p.json.tmp"));
  fs::path dir_target = h.root() / "dir-target";
  fs::create_directories(dir_target / "inside");  // rename over a non-empty directory fails
  // The temporary file is written before the rename fails, so the writer has to remove it itself;
  // the last check looks for such a leftover.
  EXPECT_FALSE(write_pulse_array(dir_target, nlohmann::ordered_json::array()).ok());
  EXPECT_TRUE(fs::is_directory(dir_target));
  EXPECT_FALSE(fs::exists(h.root() / "dir-target.tmp"));
}

}  // namespace
}  // namespace vesk

#include "alarms/alarms.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "shortcuts.h"
#include "sqlite/sqlite.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"
#include "test_support.h"

namespace vesk {
namespace {

using test::CapturedConsole;
using test::read_text;
using test::TempHome;
using test::write_text;
using ojson = nlohmann::ordered_json;

const char* kDateTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)";

void schedule(std::string_view id, int64_t epoch, std::string_view message) {
  ASSERT_TRUE(schedule_alarm(id, epoch, message).ok());
}

// Every row the spool ever stored, delivered or not.
int64_t spool_rows(const TempHome& h, const std::string& id) {
  auto db = sqlite::Database::open(h.perch(id) / "spool.db");
  auto st = db->prepare("SELECT COUNT(*) FROM messages");
  if (!st || st->step() != sqlite::Step::Row) return -1;
  return st->column_int(0).value_or(-1);
}

TEST(Alarms, DueAlarmsFireIntoTheOwnSpoolAndTheFileKeepsTheRest) {
  TempHome h;
  CapturedConsole console;
  int64_t now = now_secs();
  schedule("a", now - 5, "first");
  schedule("a", now + 3600, "later");
  schedule("a", now, "second");
  PulseWatch w{h.pulse("a"), load_pulse_file(h.pulse("a")).entries, std::nullopt};
  EXPECT_EQ(next_due_epoch(w.cache), now + 3600);
  ojson later = read_pulse_array(h.pulse("a"))[1];
  drain_due_into_cache(w, "a");
  EXPECT_EQ(w.cache, (std::vector<AlarmEntry>{{now + 3600, "later"}}));
  EXPECT_EQ(read_pulse_array(h.pulse("a")), ojson::array({later}));  // kept whole: purpose and key too
  EXPECT_EQ(w.stamp, platform::file_stamp(h.pulse("a")));
  auto rows = peek_undelivered("a", h.veskery());
  ASSERT_EQ(rows->size(), 2u);
  std::regex body(std::string("TIMED PULSE \\(target=") + kDateTime + "; fired=" + kDateTime + "\\): first");
  EXPECT_TRUE(std::regex_match((*rows)[0].message.body, body)) << (*rows)[0].message.body;
  EXPECT_EQ((*rows)[0].message.sender, "a");
  EXPECT_TRUE(std::regex_search((*rows)[1].message.body, std::regex("\\): second$")));
  EXPECT_TRUE(fs::exists(h.perch("a") / ".has-messages"));
  EXPECT_EQ(console.err(), "");  // trace off: nothing on standard error
}

TEST(Alarms, ADrainThatFiresNothingDoesNotRewrite) {
  TempHome h;
  schedule("a", now_secs() + 3600, "later");
  auto before = platform::file_stamp(h.pulse("a"));
  std::string text = read_text(h.pulse("a"));
  PulseWatch w{h.pulse("a"), load_pulse_file(h.pulse("a")).entries, std::nullopt};
  drain_due_into_cache(w, "a");
  EXPECT_EQ(platform::file_stamp(h.pulse("a")), before);
  EXPECT_EQ(read_text(h.pulse("a")), text);
  EXPECT_EQ(next_due_epoch({{now_secs() - 1, "due"}}), std::nullopt);
}

// The listener fires from the file as it is under the lock, not from its
// cache: an alarm appended after the cache was loaded survives the rewrite.
TEST(Alarms, AnAlarmAppendedAfterTheCacheWasLoadedStaysPending) {
  TempHome h;
  schedule("a", now_secs() + 100, "pending");
  PulseWatch w = startup_scan("a");
  schedule("a", now_secs() - 1, "due");
  schedule("a", now_secs() + 200, "appended");
  w.cache.push_back({now_secs() - 1, "due"});  // as if the change check had seen the first append only
  drain_due_into_cache(w, "a");
  EXPECT_EQ(alarm_entries(read_pulse_array(h.pulse("a"))).size(), 2u);
  EXPECT_EQ(w.cache.size(), 2u);
  EXPECT_EQ(w.cache[1].message, "appended");
  EXPECT_EQ(spool_rows(h, "a"), 1);
  check_pulse_change(w);  // the rewrite is not taken for an outside change
  EXPECT_EQ(w.cache.size(), 2u);
}

TEST(Alarms, ChangeCheckReloadsOnTouchAndEmptiesOnDelete) {
  TempHome h;
  schedule("a", now_secs() + 100, "x");
  PulseWatch w = startup_scan("a");
  EXPECT_EQ(w.cache.size(), 1u);
  w.cache.clear();
  check_pulse_change(w);
  EXPECT_TRUE(w.cache.empty());  // same version: nothing reloaded
  fs::last_write_time(h.pulse("a"), fs::last_write_time(h.pulse("a")) + std::chrono::seconds(1));
  check_pulse_change(w);
  EXPECT_EQ(w.cache.size(), 1u);
  fs::remove(h.pulse("a"));
  check_pulse_change(w);
  EXPECT_TRUE(w.cache.empty());
  EXPECT_EQ(w.stamp, std::nullopt);
}

// Two replacements within one tick of the file-system clock share a
// modification time; the change check still sees the second.
TEST(Alarms, ChangeCheckSeesAReplacementWithTheSameModificationTime) {
  TempHome h;
  schedule("a", now_secs() + 100, "x");
  PulseWatch w = startup_scan("a");
  auto time = fs::last_write_time(h.pulse("a"));
  schedule("a", now_secs() + 100, "y");
  fs::last_write_time(h.pulse("a"), time);
  check_pulse_change(w);
  EXPECT_EQ(w.cache.size(), 2u);
}

TEST(Alarms, StartupScanFiresPastAlarmsAndRewritesToEmptyList) {
  TempHome h;
  schedule("a", now_secs() - 5, "late");
  PulseWatch w = startup_scan("a");
  EXPECT_TRUE(w.cache.empty());
  EXPECT_EQ(read_text(h.pulse("a")), "[]");
  EXPECT_EQ(w.stamp, platform::file_stamp(h.pulse("a")));
  EXPECT_EQ(peek_undelivered("a", h.veskery())->size(), 1u);
}

// Firing stores each key once: a listener killed after the spool write and
// before the rewrite finds the keys on its next firing and only rewrites.
TEST(Alarms, AKeyAlreadyInTheSpoolIsNotStoredAgain) {
  TempHome h;
  schedule("a", now_secs() - 5, "once");
  schedule("a", now_secs() - 5, "once");  // an equal alarm is a second alarm
  auto array = read_pulse_array(h.pulse("a"));
  ASSERT_TRUE(fire_alarm({1, "once"}, array[0]["key"].get<std::string>(), "a"));  // the run that was killed
  PulseWatch w = startup_scan("a");
  EXPECT_EQ(read_text(h.pulse("a")), "[]");
  EXPECT_EQ(spool_rows(h, "a"), 2);
  EXPECT_TRUE(fire_alarm({1, "once"}, array[1]["key"].get<std::string>(), "a"));
  EXPECT_EQ(spool_rows(h, "a"), 2);
}

// Alarms written without a key (by hand or by an older writer), or with a key
// copied from another element, get a key of their own in the file first.
TEST(Alarms, AlarmsWithoutAKeyOfTheirOwnAreKeyedBeforeTheyFire) {
  TempHome h;
  write_text(h.pulse("a"), R"([{"epoch":1,"message":"hand"},{"epoch":2,"message":"c1","key":"k"},)"
                           R"({"epoch":3,"message":"c2","key":"k"},{"epoch":9000000000,"message":"later"}])");
  PulseWatch w = startup_scan("a");
  EXPECT_EQ(spool_rows(h, "a"), 3);
  EXPECT_EQ(w.cache, (std::vector<AlarmEntry>{{9000000000, "later"}}));
}

TEST(Alarms, AFailedSpoolWriteKeepsTheAlarmUntilTheSpoolRecovers) {
  TempHome h;
  CapturedConsole console;
  schedule("blocked", 1, "one");
  schedule("blocked", 2, "two");
  write_text(h.veskery() / "blocked", "a file where the perch should be");
  PulseWatch w = startup_scan("blocked");
  EXPECT_EQ(w.cache.size(), 2u);
  EXPECT_EQ(alarm_entries(read_pulse_array(h.pulse("blocked"))).size(), 2u);
  w.retry_at.reset();  // the back-off's pause is over
  drain_due_into_cache(w, "blocked");  // tried again, and failing for the same cause
  std::string err = console.err();
  // Once per cause, not once per alarm and per try.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("[FIRE-ERROR] spool write failed for blocked: ", 0), 0u) << err;
  fs::remove(h.veskery() / "blocked");
  w.retry_at.reset();
  drain_due_into_cache(w, "blocked");
  EXPECT_TRUE(w.cache.empty());
  EXPECT_EQ(read_text(h.pulse("blocked")), "[]");
  EXPECT_EQ(spool_rows(h, "blocked"), 2);
  CapturedConsole again;
  EXPECT_FALSE(fire_alarm({1, "x"}, "k", "bad/id"));  // an escaping failure is caught, with its text
  EXPECT_EQ(again.err().rfind("[FIRE-PANIC] bad/id: invalid listener id \"bad/id\": an id must be", 0), 0u)
      << again.err();
}

// A pulse file that cannot be rewritten after its alarms were stored: the
// retries find the alarms stored already and only try the rewrite again,
// which is reported once for its cause; a whole firing then empties the file.
TEST(Alarms, AFailedRewriteIsReportedOncePerCause) {
  TempHome h;
  CapturedConsole console;
  schedule("r", 1, "one");
  fs::path in_the_way = h.pulse("r");
  in_the_way += ".tmp";
  fs::create_directories(in_the_way / "kept");  // the temporary file cannot be written
  PulseWatch w = startup_scan("r");
  for (int i = 0; i < 3; ++i) {
    w.retry_at.reset();  // the back-off's pause is over
    drain_due_into_cache(w, "r");
  }
  std::string err = console.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("[FIRE-ERROR] cannot rewrite the pulse file of r: ", 0), 0u) << err;
  EXPECT_EQ(spool_rows(h, "r"), 1);
  fs::remove_all(in_the_way);
  w.retry_at.reset();
  drain_due_into_cache(w, "r");
  EXPECT_EQ(read_text(h.pulse("r")), "[]");
  EXPECT_EQ(spool_rows(h, "r"), 1);
}

TEST(Alarms, TraceLinesWhenSwitchedOn) {
  TempHome h;
  ASSERT_TRUE(platform::set_env("TROV_TRACE", "false").ok());  // any value but "" and "0"
  CapturedConsole console;
  PulseWatch w{h.pulse("a"), {}, std::nullopt};
  drain_due_into_cache(w, "a");
  schedule("a", 1, "say \"x\"\n");
  schedule("a", now_secs() + 100, "later");
  w.cache = load_pulse_file(h.pulse("a")).entries;
  drain_due_into_cache(w, "a");
  std::string err = console.err();
  EXPECT_NE(err.find("[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n"), std::string::npos);
  EXPECT_NE(err.find(", entries: [(1, \"say \\\"x\\\"\\n\"), ("), std::string::npos) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(std::string("\\[FIRE\\] epoch=1 target=") + kDateTime + " message=say")));
  EXPECT_NE(err.find("[FIRE] spooled to a\n"), std::string::npos);
  EXPECT_NE(err.find("[DRAIN-DEBUG] fired=1, remaining=1\n"), std::string::npos);
}

TEST(Alarms, DateTimeTextAndUnconvertibleEpochs) {
  EXPECT_TRUE(std::regex_match(local_datetime_text(0), std::regex(kDateTime)));
  EXPECT_TRUE(std::regex_match(local_datetime_text(-86400), std::regex(kDateTime)));
  EXPECT_EQ(local_datetime_text(INT64_MAX), "@9223372036854775807");
  EXPECT_EQ(local_datetime_text(INT64_MIN), "@-9223372036854775808");
  TempHome h;
  schedule("a", INT64_MIN, "ancient");
  startup_scan("a");
  auto rows = peek_undelivered("a", h.veskery());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].message.body.rfind("TIMED PULSE (target=@-9223372036854775808; fired=", 0), 0u);
}

// The wait ends at the start of the alarm's second, exactly, and an alarm
// beyond the poll interval, however far, leaves the interval alone.
TEST(Alarms, WaitEndsAtTheStartOfTheAlarmsSecond) {
  using namespace std::chrono;
  const int64_t base = 1'800'000'000;
  const auto now = system_clock::time_point(seconds(base) + milliseconds(250));
  const nanoseconds interval = milliseconds(500), long_interval = seconds(2), longest = milliseconds(INT32_MAX);
  struct Case {
    std::optional<int64_t> next;
    nanoseconds longest, expected;
  } cases[] = {
      {std::nullopt, interval, interval},
      {base + 1, interval, interval},
      {base + 1, long_interval, milliseconds(750)},
      {base + 2, long_interval, milliseconds(1750)},
      {base, interval, nanoseconds::zero()},
      {base - 10, interval, nanoseconds::zero()},
      {4'000'000'000, interval, interval},
      {20'000'000'000, interval, interval},
      {INT64_MAX, interval, interval},
      {INT64_MAX, longest, longest},
      {base + 1'000'000, longest, seconds(1'000'000) - milliseconds(250)},
      {base + 3'000'000, longest, longest},
      {base + 100, longest, seconds(100) - milliseconds(250)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alarm_wait(c.next, now, c.longest), c.expected) << (c.next ? *c.next : -1) << " " << c.longest.count();
  auto just_before = system_clock::time_point(seconds(base + 1) - nanoseconds(1));
  EXPECT_EQ(alarm_wait(base + 1, just_before, interval), nanoseconds(1));
}

}  // namespace
}  // namespace vesk

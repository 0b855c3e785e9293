/*
 * Exercises the alarm functions against real files in a temporary home, checking the spool rows,
 * the pulse file's exact text, its modification time and the lines on standard error. Due alarms
 * are made with epochs at or before the current second and pending ones lie well ahead, so no test
 * has to wait. The cases run from a plain drain through change detection and the startup scan to
 * spool failures, trace output and epochs at the ends of the 64-bit range.
 */
#include "vesk/new_alarm/alarms.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/base/clock.h"
#include "common/spool/spool.h"
#include "common/veskery/layout.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "test_support.h"

namespace vesk {
namespace {

using test::CapturedConsole;
using test::read_text;
using test::TempHome;
using test::write_text;

// Matches the shape only, with any offset from UTC, so the tests hold in whatever time zone they
// run.
const char* kDateTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)";

TEST(Alarms, DueAlarmsFireIntoTheOwnSpoolAndTheFileKeepsTheRest) {
  TempHome h;
  CapturedConsole console;
  int64_t now = now_secs();
  schedule_alarm("a", now - 5, "first");
  schedule_alarm("a", now + 3600, "later");
  // Due at this very second and written after the pending alarm: it tests that the limit is
  // inclusive and that due entries fire in file order around one that stays.
  schedule_alarm("a", now, "second");
  std::vector<AlarmEntry> cache = load_pulse_file(h.pulse("a")).entries;
  EXPECT_EQ(next_due_epoch(cache), now + 3600);
  drain_due_into_cache(cache, "a", h.pulse("a"));
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 3600, "later"}}));
  // Exact text: the rewrite keeps epoch and message but drops the purpose that schedule_alarm had
  // written.
  EXPECT_EQ(read_text(h.pulse("a")),
            "[\n  {\n    \"epoch\": " + std::to_string(now + 3600) + ",\n    \"message\": \"later\"\n  }\n]");
  auto rows = peek_undelivered("a", h.veskery());
  ASSERT_EQ(rows->size(), 2u);
  std::regex body(std::string("TIMED PULSE \\(target=") + kDateTime + "; fired=" + kDateTime + "\\): first");
  EXPECT_TRUE(std::regex_match((*rows)[0].body, body)) << (*rows)[0].body;
  EXPECT_EQ((*rows)[0].from_id, "a");
  EXPECT_TRUE(std::regex_search((*rows)[1].body, std::regex("\\): second$")));
  EXPECT_TRUE(fs::exists(h.perch("a") / ".has-messages"));
  EXPECT_EQ(console.err(), "");  // trace off: nothing on standard error
}

TEST(Alarms, ADrainThatFiresNothingDoesNotRewrite) {
  TempHome h;
  schedule_alarm("a", now_secs() + 3600, "later");
  auto before = platform::modified_time(h.pulse("a"));
  std::string text = read_text(h.pulse("a"));
  std::vector<AlarmEntry> cache = load_pulse_file(h.pulse("a")).entries;
  drain_due_into_cache(cache, "a", h.pulse("a"));
  EXPECT_EQ(platform::modified_time(h.pulse("a")), before);
  EXPECT_EQ(read_text(h.pulse("a")), text);
  // An entry that is already due gives no next time, even when it is the only one.
  EXPECT_EQ(next_due_epoch({{now_secs() - 1, "due"}}), std::nullopt);
}

TEST(Alarms, ChangeCheckReloadsOnTouchAndEmptiesOnDelete) {
  TempHome h;
  schedule_alarm("a", now_secs() + 100, "x");
  PulseWatch w = startup_scan("a");
  EXPECT_EQ(w.cache.size(), 1u);
  // Emptying the cache by hand makes a reload visible: it stays empty if the check does nothing
  // and holds one entry again if the file was read.
  w.cache.clear();
  check_pulse_change(w);
  EXPECT_TRUE(w.cache.empty());  // same time: nothing reloaded
  // Moves the time forward explicitly, since a rewrite within the file system's time resolution
  // might not change it.
  fs::last_write_time(h.pulse("a"), fs::last_write_time(h.pulse("a")) + std::chrono::seconds(1));
  check_pulse_change(w);
  EXPECT_EQ(w.cache.size(), 1u);
  fs::remove(h.pulse("a"));
  check_pulse_change(w);
  EXPECT_TRUE(w.cache.empty());
  EXPECT_EQ(w.mtime, std::nullopt);
}

TEST(Alarms, StartupScanFiresPastAlarmsAndRewritesToEmptyList) {
  TempHome h;
  schedule_alarm("a", now_secs() - 5, "late");
  PulseWatch w = startup_scan("a");
  EXPECT_TRUE(w.cache.empty());
  EXPECT_EQ(read_text(h.pulse("a")), "[]");
  // The watch holds the time of the scan's own rewrite, so the next change check will not reload
  // because of it.
  EXPECT_EQ(w.mtime, platform::modified_time(h.pulse("a")));
  EXPECT_EQ(peek_undelivered("a", h.veskery())->size(), 1u);
}

TEST(Alarms, SpoolFailuresAreReportedWhateverTheTraceSwitch) {
  TempHome h;
  CapturedConsole console;
  // A plain file occupies the place of the perch directory, which makes the spool write fail for
  // this id.
  write_text(h.veskery() / "blocked", "a file where the perch should be");
  std::vector<AlarmEntry> cache{{1, "one"}, {2, "two"}};
  drain_due_into_cache(cache, "blocked", h.pulse("blocked"));
  EXPECT_TRUE(cache.empty());  // fired counts whatever the spool did
  std::string err = console.err();
  // Two line ends mean one report per alarm: the first failure did not keep the second from being
  // tried.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(err.rfind("[FIRE-ERROR] spool write failed for blocked: ", 0), 0u) << err;
  CapturedConsole again;
  // This id makes the enqueue throw instead of returning an error, so it reaches the catch-all
  // branch and its different text.
  fire_alarm({1, "x"}, "bad/id");  // an escaping failure is caught
  EXPECT_EQ(again.err(), "[FIRE-PANIC] bad/id: Any { .. }\n");
}

TEST(Alarms, TraceLinesWhenSwitchedOn) {
  TempHome h;
  ASSERT_TRUE(platform::set_env("TROV_TRACE", "false").ok());  // any value but "" and "0"
  CapturedConsole console;
  std::vector<AlarmEntry> cache;
  drain_due_into_cache(cache, "a", h.pulse("a"));
  // The quotes and the line end in the message must appear escaped in the entries list, while the
  // [FIRE] line prints the message raw.
  cache = {{1, "say \"x\"\n"}, {now_secs() + 100, "later"}};
  drain_due_into_cache(cache, "a", h.pulse("a"));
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
  // The largest and smallest epochs have no calendar date, so the fallback text must carry all
  // their digits and the sign.
  EXPECT_EQ(local_datetime_text(INT64_MAX), "@9223372036854775807");
  EXPECT_EQ(local_datetime_text(INT64_MIN), "@-9223372036854775808");
  TempHome h;
  // The smallest epoch is still compared as an ordinary past time, so the alarm fires and its body
  // carries the fallback text as target.
  std::vector<AlarmEntry> cache{{INT64_MIN, "ancient"}};
  drain_due_into_cache(cache, "a", h.pulse("a"));
  auto rows = peek_undelivered("a", h.veskery());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body.rfind("TIMED PULSE (target=@-9223372036854775808; fired=", 0), 0u);
}

}  // namespace
}  // namespace vesk

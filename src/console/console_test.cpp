/*
 * Checks the console's output byte for byte: lines are printed through the real printers and
 * compared with what reached the stream, while the trace renderings are compared as returned
 * strings. The form of a line depends on process-wide state, namely the redirected streams and the
 * environment. A case therefore sets its variables first, prints next and compares last.
 */
#include "console/console.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "console/warnings.h"
#include "foundation/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "test_support.h"

namespace vesk {
namespace {

TEST(Console, StatusAndWarningLinesByteForByte) {
  test::CapturedConsole c;
  print_status(kMarkOk, "READY:abc (trov v1.10.24)");
  print_status(kMarkStop, "TERMINATED:abc");
  print_warning("Failed to bind: x");
  // write_stderr passes one text as both the plain and the coloured form, so this line stays
  // without escape codes even while colour is on.
  write_stderr("HANDOFF_DEFER:abc\n");
  EXPECT_EQ(c.err(),
            "\x1b[36m\xE2\x9C\x93 READY:abc (trov v1.10.24)\x1b[0m\n"
            "\x1b[36m\xE2\x9C\x96 TERMINATED:abc\x1b[0m\n"
            "\x1b[31m\xE2\x9A\xA0 Failed to bind: x\x1b[0m\n"
            "HANDOFF_DEFER:abc\n");
  // Standard output is reserved for records the host reads; a status or warning line there would
  // mix with them.
  EXPECT_EQ(c.out(), "");
}

// Standard error as systemd's journal takes it: JOURNAL_STREAM names the file
// the lines go to, so every line starts with its syslog priority and none
// has colour codes; a JOURNAL_STREAM that names another file (a child of the
// service writing to a pipe of its own) changes nothing.
TEST(Console, JournalStreamGetsPrioritiesWithoutColour) {
  if (platform::kWindows) GTEST_SKIP() << "no journal on Windows";
  test::TempHome h;
  auto path = h.root() / "journal";
  std::FILE* f = std::fopen(platform::path_to_utf8(path).c_str(), "w");
  ASSERT_NE(f, nullptr);
  // One stamp serves both cases, because reopening the file below empties it but keeps its
  // identity.
  auto stamp = platform::file_stamp(path);
  ASSERT_TRUE(stamp);
  struct Case {
    std::string journal;
    std::string expected;
  } cases[] = {
      {fmt::format("{}:{}", stamp->device, stamp->file_id),
       "<6>\xE2\x9C\x93 RELAY_READY:n\n"
       "<4>\xE2\x9A\xA0 RELAY_UNREACHABLE:n x; trying again in 1s, then at most every 1s\n"
       "<3>\xE2\x9A\xA0 RELAY_REFUSED:n Redis at h refused this relay: WRONGPASS\n"
       "<3>vesk relay: no address\n<3>Run 'vesk help relay'.\n"
       "<7>[TRACE] x\n"},
      {fmt::format("{}:{}", stamp->device, stamp->file_id + 1),
       "\x1b[36m\xE2\x9C\x93 RELAY_READY:n\x1b[0m\n"
       "\x1b[31m\xE2\x9A\xA0 RELAY_UNREACHABLE:n x; trying again in 1s, then at most every 1s\x1b[0m\n"
       "\x1b[31m\xE2\x9A\xA0 RELAY_REFUSED:n Redis at h refused this relay: WRONGPASS\x1b[0m\n"
       "vesk relay: no address\nRun 'vesk help relay'.\n"
       "[TRACE] x\n"},
  };
  // Without this, trace() writes nothing and the last expected line of both cases would be
  // missing.
  ASSERT_TRUE(platform::set_env("TROV_TRACE", "1").ok());
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::set_env("JOURNAL_STREAM", c.journal).ok());
    std::FILE* again = std::freopen(nullptr, "w", f);  // empty for this case
    ASSERT_EQ(again, f);
    set_console_streams(nullptr, f);
    print_status(kMarkOk, "RELAY_READY:n");
    warn<Warning::relay_unreachable>("n", "x", "1s", "1s");
    warn<Warning::relay_refused>("n", "h", "WRONGPASS");
    write_stderr("vesk relay: no address\nRun 'vesk help relay'.\n", Priority::err);
    trace("[TRACE] x\n");
    // The console must let go of f before it is closed. The file can be read while still open,
    // since each printer flushes its line.
    set_console_streams(nullptr, nullptr);
    EXPECT_EQ(test::read_text(path), c.expected) << c.journal;
  }
  std::fclose(f);
}

TEST(Console, TraceSwitchIsReadAtEveryCall) {
  test::TempHome h;
  struct Case {
    const char* value;  // null: unset
    // Only the exact text "0" switches tracing off, so "00", " 0" and even "false" leave it on.
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"\xFF", false}, {"1", true},
               {"yes", true},    {"false", true}, {"00", true}, {" 0", true}};
  for (const auto& c : cases) {
    // Windows keeps the environment in UTF-16, where invalid UTF-8 cannot be stored.
    if (platform::kWindows && c.value && !valid_utf8(c.value)) continue;
    if (c.value)
      ASSERT_TRUE(platform::set_env("TROV_TRACE", c.value).ok());
    else
      platform::unset_env("TROV_TRACE");
    EXPECT_EQ(trace_enabled(), c.on) << (c.value ? c.value : "unset");
    // A new capture for each value keeps an earlier case's trace line out of this comparison.
    test::CapturedConsole console;
    trace("[POLL-DEBUG] x\n");
    EXPECT_EQ(console.err(), c.on ? "[POLL-DEBUG] x\n" : "");
  }
}

TEST(Console, TraceRenderings) {
  EXPECT_EQ(render_opt(std::nullopt), "none");
  EXPECT_EQ(render_opt(42), "42");
  EXPECT_EQ(render_file_time(std::nullopt), "none");
  // Five nanoseconds show the zero padding: the remainder 5 must print as 000000005, or it would
  // read as half a second.
  auto t = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)) +
                                             std::chrono::nanoseconds(5));
  EXPECT_EQ(render_file_time(t), "@1700000000.000000005");
  // 12345 ms splits into 12345 / 1000 = 12 seconds and a remainder of 345.
  EXPECT_EQ(render_instant(std::chrono::steady_clock::time_point(std::chrono::milliseconds(12345))), "mono+12.345s");
}

}  // namespace
}  // namespace vesk

/*
 * Pins the exact bytes the console printers send, the trace switch and the text forms of traced
 * values. Output is collected by a CapturedConsole created before the printers run, then compared
 * as one whole string, so a changed colour code, mark or line feed fails the test. The switch test
 * changes the process environment between calls and checks both the answer and what reaches
 * standard error.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include "foundation/text.h"
#include "platform/env.h"
#include "test_support.h"

namespace vesk {
namespace {

TEST(Console, StatusAndWarningLinesByteForByte) {
  test::CapturedConsole c;
  print_status(kMarkOk, "READY:abc (trov v1.10.24)");
  print_status(kMarkStop, "TERMINATED:abc");
  print_warning("Failed to bind: x");
  write_stderr("HANDOFF_DEFER:abc\n");
  EXPECT_EQ(c.err(),
            "\x1b[36m\xE2\x9C\x93 READY:abc (trov v1.10.24)\x1b[0m\n"
            "\x1b[36m\xE2\x9C\x96 TERMINATED:abc\x1b[0m\n"
            "\x1b[31m\xE2\x9A\xA0 Failed to bind: x\x1b[0m\n"
            "HANDOFF_DEFER:abc\n");
  EXPECT_EQ(c.out(), "");
}

TEST(Console, TraceSwitchIsReadAtEveryCall) {
  test::TempHome h;
  // Apart from unset, empty and non-Unicode values, only the exact text "0" means off, so "00", "
  // 0" and even "false" turn tracing on.
  struct Case {
    const char* value;  // null: unset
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
    test::CapturedConsole console;
    trace("[POLL-DEBUG] x\n");
    EXPECT_EQ(console.err(), c.on ? "[POLL-DEBUG] x\n" : "");
  }
}

TEST(Console, TraceRenderings) {
  EXPECT_EQ(render_opt(std::nullopt), "none");
  EXPECT_EQ(render_opt(42), "42");
  EXPECT_EQ(render_file_time(std::nullopt), "none");
  // Five nanoseconds past the second show that the fraction is padded to nine digits: .000000005,
  // not .5.
  auto t = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)) +
                                             std::chrono::nanoseconds(5));
  EXPECT_EQ(render_file_time(t), "@1700000000.000000005");
  EXPECT_EQ(render_instant(std::chrono::steady_clock::time_point(std::chrono::milliseconds(12345))), "mono+12.345s");
}

}  // namespace
}  // namespace vesk

/*
 * Checks the warning catalogue and the gates that limit how often its entries are written. One
 * test walks the table for rules the compiler does not check, one sends real warnings through warn
 * and compares the captured bytes, and one drives a gate with made-up times. Only the last is
 * independent of the clock.
 */
#include "console/warnings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace vesk {
namespace {

// Counts "{}" pairs without overlap by resuming the search two bytes after each hit.
size_t placeholders(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++n;
  return n;
}

TEST(Warnings, EachEntryStartsWithItsCodeAndTakesOneArgumentPerPlaceholder) {
  for (const auto& e : kWarnings) {
    std::string code(e.code);
    bool named = e.line == WarningLine::warning ? e.text.starts_with(code + ":") : e.text.starts_with("[" + code + "] ");
    EXPECT_TRUE(named) << e.text;
    EXPECT_EQ(placeholders(e.text), static_cast<size_t>(e.args)) << e.text;
    // With the check above, this makes each opening brace the start of a bare "{}": a "{:x}" or an
    // escaped "{{" would raise this count but not the other.
    EXPECT_EQ(std::count(e.text.begin(), e.text.end(), '{'), e.args) << e.text << ": only plain {} in a text";
    if (e.rate == WarningRate::per_interval)
      EXPECT_EQ(placeholders(e.more), 1u) << e.text;
    else
      EXPECT_EQ(e.more, "") << e.text;
  }
}

TEST(Warnings, LinesByteForByteWithTheirRateRules) {
  test::CapturedConsole c;
  warn<Warning::duplicate>("a", 42);
  warn<Warning::duplicate>("a", 42);
  WarningGate fire;
  warn<Warning::fire_spool_write>(fire, "a", "disk full");
  warn<Warning::fire_spool_write>(fire, "a", "disk full");  // the same cause: not again
  // The gate compares whole lines, not entries, so a different entry passes through the same gate
  // even with equal arguments.
  warn<Warning::fire_rewrite>(fire, "a", "disk full");      // another cause
  fire.clear();
  warn<Warning::fire_rewrite>(fire, "a", "disk full");  // the cause went away and came back
  WarningGate peers;
  warn<Warning::peer_refused>(peers, "a", "connection closed unread");
  warn<Warning::peer_refused>(peers, "a", "connection closed unread");  // within the interval: held back
  EXPECT_EQ(c.err(),
            "\x1b[31m\xE2\x9A\xA0 DUPLICATE:a already has an active listener (pid 42)\x1b[0m\n"
            "\x1b[31m\xE2\x9A\xA0 DUPLICATE:a already has an active listener (pid 42)\x1b[0m\n"
            "[FIRE-ERROR] spool write failed for a: disk full\n"
            "[FIRE-ERROR] cannot rewrite the pulse file of a: disk full\n"
            "[FIRE-ERROR] cannot rewrite the pulse file of a: disk full\n"
            "\x1b[31m\xE2\x9A\xA0 PEER_REFUSED:a connection closed unread\x1b[0m\n");
}

TEST(Warnings, AnIntervalGateLetsTheFirstThroughThenOnePerIntervalCountingTheRest) {
  WarningGate gate;
  auto t0 = WarningGate::Clock::now();
  using namespace std::chrono;
  // With a ten-second interval, the steps at 1s and 9s are held, so 10s passes and reports 2. The
  // interval then restarts from 10s: 11s is held, 60s passes and reports 1, and 61s is held again.
  struct Step {
    seconds at;
    std::optional<uint64_t> held;  // held back before it, when this one is let through
  } steps[] = {{0s, 0}, {1s, std::nullopt}, {9s, std::nullopt}, {10s, 2}, {11s, std::nullopt}, {60s, 1}, {61s, std::nullopt}};
  for (const auto& s : steps) EXPECT_EQ(gate.pass_interval(t0 + s.at, kWarningInterval), s.held) << s.at.count();
}

}  // namespace
}  // namespace vesk

/*
 * Runs the argument helpers over small tables of good and bad input. Accepted durations are
 * compared by their seconds, while refused ones must throw UsageError with the expected phrase and
 * the option's name in the message. Integer ranges and name suggestions are checked with single
 * calls.
 */
#include "ops/args.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Args, DurationsTakeUnitsAndSums) {
  struct Case {
    const char* text;
    int64_t secs;
  } cases[] = {{"90", 90}, {"90s", 90}, {"5m", 300}, {"1h", 3600}, {"2d", 172800}, {"1h30m", 5400}, {"0", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_duration("--in", c.text, 0, kMaxDurationSecs), c.secs) << c.text;
}

TEST(Args, BadDurationsAndRangesAreUsageErrors) {
  // The limits passed below are 1 second and 36500 days, so "0s" and "36501d" each fall just
  // outside. The row of nines has more than 15 digits and is refused before any range check.
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {{"", "not a duration"},       {"soon", "not a duration"},  {"1.5h", "not a duration"},
               {"1h30", "not a duration"},   {"5w", "not a duration"},    {"-1", "out of range"},
               {"0s", "out of range"},       {"36501d", "out of range"}, {"9999999999999999999", "too long"}};
  for (const auto& c : cases) {
    try {
      parse_duration("--timeout-secs", c.text, 1, kMaxDurationSecs);
      // ADD_FAILURE records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.text << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("--timeout-secs"), std::string::npos);
    }
  }
  EXPECT_THROW(parse_integer("--at", "-5", 0, kMaxEpoch), UsageError);
  EXPECT_THROW(parse_integer("--at", "12x", 0, kMaxEpoch), UsageError);
  EXPECT_EQ(parse_integer("--at", "1700000000", 0, kMaxEpoch), 1700000000);
  EXPECT_EQ(duration_text(5400), "1h30m");
}

TEST(Args, ClosestNameWithinTwoEdits) {
  std::vector<std::string> names{"--version", "--help", "stop", "spool"};
  EXPECT_EQ(closest("--versio", names), "--version");
  // "stpo" is within two edits of "stop" but three away from "spool".
  EXPECT_EQ(closest("stpo", names), "stop");
  EXPECT_EQ(closest("frobnicate", names), std::nullopt);
}

}  // namespace
}  // namespace vesk

/*
 * Checks the pause sequence with jitter off, where it is exact, and with jitter on, where only its
 * bounds can be.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

namespace vesk {
namespace {

TEST(BackoffTest, DoublesFromTheStepUpToTheCapAndStartsOverAfterASuccess) {
  Backoff b({.first = 0ms, .step = 50ms, .cap = 300ms, .jitter = 0});
  std::vector<std::chrono::milliseconds> got;
  for (int i = 0; i < 7; ++i) got.push_back(b.next());
  EXPECT_EQ(got, (std::vector<std::chrono::milliseconds>{0ms, 50ms, 100ms, 200ms, 300ms, 300ms, 300ms}));
  b.reset();
  EXPECT_EQ(b.next(), 0ms);
  EXPECT_EQ(b.next(), 50ms);
}

TEST(BackoffTest, JitterStaysWithinTheUpperPartAndNeverPassesTheCap) {
  Backoff b({.first = 100ms, .step = 100ms, .cap = 2s, .jitter = 0.5});
  for (int i = 0; i < 200; ++i) {
    auto p = b.next();
    EXPECT_LE(p, 2s);
    // The pauses before jitter run 100, 100, 200, 400, 800, 1600, then 2000 ms, so by the tenth
    // draw the range is 1000 to 2000 ms.
    if (i >= 10) {
      EXPECT_GE(p, 1s);  // the capped pause, spread over its upper half
    }
  }
}

}  // namespace
}  // namespace vesk

/*
 * Checks how long a loop may wait and when a deadline fires, against one fixed `now` passed in by
 * hand, so the expected times are exact and no test sleeps.
 */
#include "base/deadlines.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vesk {
namespace {

// `count` must stay last, because its value sizes the array of deadlines: three here.
enum class Chore { beat, scan, retry, count };
using Clock = std::chrono::steady_clock;

TEST(DeadlinesTest, TheWaitRunsToTheNearestDeadlineWithinItsLongestAndNeverBackwards) {
  const auto now = Clock::now();
  Deadlines<Chore> due;
  EXPECT_EQ(due.wait(now, 500ms), 500ms) << "nothing set: the longest wait";
  due.at(Chore::beat, now + 2s);
  EXPECT_EQ(due.wait(now, 500ms), 500ms);
  due.at(Chore::scan, now + 120ms);
  EXPECT_EQ(due.wait(now, 500ms), 120ms);
  EXPECT_EQ(due.until(now, 500ms), now + 120ms);
  due.at_latest(Chore::scan, now + 300ms);
  EXPECT_EQ(due.when(Chore::scan), now + 120ms) << "the earlier time is kept";
  due.at_latest(Chore::scan, now + 40ms);
  // An absent time is no request at all and must not clear the 40 ms already set.
  due.at_latest(Chore::scan, std::nullopt);
  EXPECT_EQ(due.wait(now, 500ms), 40ms);
  due.at(Chore::retry, now - 1s);
  EXPECT_EQ(due.wait(now, 500ms), 0ns) << "a deadline already past: no wait";
  // A negative longest wait would end before `now`; the result is held at zero.
  EXPECT_EQ(due.wait(now, -5ms), 0ns);
}

TEST(DeadlinesTest, ADeadlineIsTakenOnceWhenItsTimeHasCome) {
  const auto now = Clock::now();
  Deadlines<Chore> due;
  EXPECT_FALSE(due.take(Chore::beat, now)) << "not set";
  due.at(Chore::beat, now + 10ms);
  EXPECT_FALSE(due.take(Chore::beat, now));
  EXPECT_TRUE(due.set(Chore::beat));
  // The exact instant already counts as come, and taking it clears the deadline.
  EXPECT_TRUE(due.take(Chore::beat, now + 10ms));
  EXPECT_FALSE(due.set(Chore::beat));
  EXPECT_FALSE(due.take(Chore::beat, now + 1s));
  due.after(Chore::scan, 0ms);
  due.clear(Chore::scan);
  EXPECT_FALSE(due.take(Chore::scan, now + 1s));
  EXPECT_EQ(due.wait(now, 500ms), 500ms);
}

}  // namespace
}  // namespace vesk

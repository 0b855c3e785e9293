#include "base/clock.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// A lifetime longer than the monotonic clock can hold (about 292 years in
// nanoseconds) is no lifetime limit at all, never a deadline in the past.
TEST(Clock, DeadlinesSaturateInsteadOfWrapping) {
  using namespace std::chrono;
  using Point = steady_clock::time_point;
  const Point now = steady_clock::now();
  struct Case {
    uint64_t secs;
    Point expected;
  } cases[] = {
      {0, now},
      {30, now + seconds(30)},
      {9'300'000'000, Point::max()},
      {UINT64_MAX, Point::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(deadline_after(now, c.secs), c.expected) << c.secs;
  EXPECT_EQ(deadline_after(Point::max() - seconds(5), 10), Point::max());
  EXPECT_EQ(deadline_after(Point(seconds(-5)), 10), Point(seconds(5)));
}

}  // namespace
}  // namespace vesk

#include "listener/wake.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/env.h"
#include "platform/net.h"
#include "platform/system.h"
#include "test_support.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The checks a wake asks for once the watch has reported (or after a while,
// when nothing is reported).
unsigned next_checks(WakeWatch& w) {
  const platform::Socket* s = wake_waitable(w);
  std::vector<platform::WaitItem> items{{s}};
  bool ready = platform::wait_any_readable(items, 2s) > 0;
  return wake_checks(w, ready, Steady::now());
}

class WakeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::running_under_wine()) GTEST_SKIP() << "no change notification under Wine";
  }
  test::TempDir t;
};

TEST_F(WakeWatchTest, EntriesMapToTheirChecks) {
  fs::path a = t.path() / "a";
  fs::create_directories(a);
  auto w = open_wake_watch({{a, {{"x", kCheckStop}, {"y", kCheckIdle}}}});
  ASSERT_TRUE(watching(w));
  EXPECT_EQ(wake_checks(w, false, Steady::now()), 0u) << "nothing reported, nothing to check";
  struct Case {
    const char* what;
    std::function<void()> change;
    unsigned want;
  } cases[] = {
      {"created", [&] { test::write_text(a / "x", ""); }, kCheckStop},
      {"written", [&] { test::write_text(a / "y", "1"); }, kCheckIdle},
      {"renamed in", [&] { test::write_text(a / "tmp", ""); fs::rename(a / "tmp", a / "y"); }, kCheckIdle},
      {"removed", [&] { fs::remove(a / "x"); }, kCheckStop},
      {"another entry", [&] { test::write_text(a / "z", ""); }, 0u},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(next_checks(w), c.want) << c.what;
  }
}

// A directory that is not there yet: its nearest ancestor is watched, each
// step down is armed as it appears, and its checks run when it arrives (what
// it held on arrival was never reported). Removed, it is waited for again.
TEST_F(WakeWatchTest, MissingDirectoryIsWaitedForStepByStep) {
  fs::path dir = t.path() / "p" / "q";
  auto w = open_wake_watch({{dir, {{"f", kCheckDrops}}}});
  ASSERT_TRUE(watching(w));
  test::write_text(t.path() / "unrelated", "");
  EXPECT_EQ(next_checks(w), 0u);
  fs::create_directories(t.path() / "p");
  EXPECT_EQ(next_checks(w), unsigned{kCheckDrops});
  fs::create_directories(dir);
  EXPECT_EQ(next_checks(w), unsigned{kCheckDrops});
  test::write_text(dir / "f", "");
  EXPECT_EQ(next_checks(w), unsigned{kCheckDrops});
  fs::remove_all(t.path() / "p");
  EXPECT_EQ(next_checks(w) & kCheckDrops, unsigned{kCheckDrops});
  while (next_checks(w) != 0) {
  }
  fs::create_directories(dir);
  test::write_text(dir / "f", "");
  EXPECT_EQ(next_checks(w) & kCheckDrops, unsigned{kCheckDrops});
}

// Waits until the file-system clock reads later than the modification time
// of each path that exists, so that the next change of one moves its stamp:
// the tests below settle stamps by passing a later time, not by waiting for
// it. The probe file goes in `probe_dir`, outside the paths watched.
void wait_past(const fs::path& probe_dir, const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    auto stamp = platform::file_stamp(p);
    if (!stamp) continue;
    auto deadline = Steady::now() + 60s;
    while (true) {
      test::write_text(probe_dir / "probe", "");
      auto probe = platform::file_stamp(probe_dir / "probe");
      ASSERT_TRUE(probe);
      if (probe->modified > stamp->modified) break;
      ASSERT_LT(Steady::now(), deadline) << "the file-system clock stands still";
      std::this_thread::sleep_for(1ms);
    }
  }
}

// Without notification the spots are polled: a wake runs the checks of a
// stamp that moved, keeps running them until the stamp has kept still for a
// tick of the coarsest file-system clock (a change within its tick may leave
// it as it was), and then skips them. Runs under Wine too.
TEST(WakePollingTest, StampsTellWhichChecksRun) {
  test::TempDir t;
  fs::path a = t.path() / "a";
  ASSERT_TRUE(platform::set_env(kNoWatchVar, "1").ok());
  // x comes and goes; y is written in place.
  auto w = open_wake_watch({{a, {{"x", kCheckStop}, {"y", kCheckIdle}}, {"y"}}});
  platform::unset_env(kNoWatchVar);
  EXPECT_FALSE(watching(w));
  EXPECT_EQ(wake_waitable(w), nullptr);
  const unsigned both = kCheckStop | kCheckIdle;
  auto later = [] { return Steady::now() + kStampTick + 1s; };
  EXPECT_EQ(wake_checks(w, false, Steady::now()), both) << "nothing settled yet";
  EXPECT_EQ(wake_checks(w, false, later()), both) << "the wake that settles still looks";
  EXPECT_EQ(wake_checks(w, false, later()), 0u) << "settled and unchanged";
  struct Case {
    const char* what;
    std::function<void()> change;
    unsigned want;
  } cases[] = {
      {"folder created", [&] { fs::create_directories(a); }, kCheckStop},
      {"x created", [&] { test::write_text(a / "x", ""); }, kCheckStop},
      {"y created", [&] { test::write_text(a / "y", "1"); }, both},
      {"y written", [&] { test::write_text(a / "y", "22"); }, kCheckIdle},
      {"x removed", [&] { fs::remove(a / "x"); }, kCheckStop},
      {"nothing", [] {}, 0u},
  };
  for (const auto& c : cases) {
    wait_past(t.path(), {a, a / "y"});
    c.change();
    EXPECT_EQ(wake_checks(w, false, Steady::now()), c.want) << c.what;
    EXPECT_EQ(wake_checks(w, false, Steady::now()), c.want) << c.what << ", not settled";
    EXPECT_EQ(wake_checks(w, false, later()), c.want) << c.what << ", settling";
    EXPECT_EQ(wake_checks(w, false, later()), 0u) << c.what << ", settled";
  }
  // The sweep runs everything now and then.
  EXPECT_EQ(wake_checks(w, false, Steady::now() + kSweepPeriod), unsigned{kCheckAll});
}

// A write in the same tick of the file-system clock as the one last seen,
// of the same size: the stamp does not move, but the checks that keep
// running until it settles see the write.
TEST(WakePollingTest, AWriteHiddenFromTheStampIsSeenBeforeItSettles) {
  test::TempDir t;
  fs::path y = t.path() / "y";
  test::write_text(y, "11");
  ASSERT_TRUE(platform::set_env(kNoWatchVar, "1").ok());
  auto w = open_wake_watch({{t.path(), {{"y", kCheckIdle}}, {"y"}}});
  platform::unset_env(kNoWatchVar);
  auto later = [] { return Steady::now() + kStampTick + 1s; };
  wake_checks(w, false, later());
  ASSERT_EQ(wake_checks(w, false, later()), 0u);
  wait_past(t.path() / "probes", {y});
  test::write_text(y, "22");
  EXPECT_EQ(wake_checks(w, false, Steady::now()), unsigned{kCheckIdle});
  auto stamp = platform::file_stamp(y);
  ASSERT_TRUE(stamp);
  test::write_text(y, "33");
  fs::last_write_time(y, stamp->modified);
  if (platform::file_stamp(y) != stamp) GTEST_SKIP() << "this system cannot set a file's time back exactly";
  EXPECT_EQ(wake_checks(w, false, Steady::now()), unsigned{kCheckIdle});
  EXPECT_EQ(wake_checks(w, false, later()), unsigned{kCheckIdle});
  EXPECT_EQ(wake_checks(w, false, later()), 0u);
}

// With every spot watched the sweep is rare: a listener at rest wakes for
// it once in kWatchedSweepPeriod, not every kSweepPeriod.
TEST_F(WakeWatchTest, SweepChecksEverythingNowAndThen) {
  auto w = open_wake_watch({{t.path(), {{"x", kCheckStop}}}});
  ASSERT_TRUE(watches_every_check(w));
  const auto start = Steady::now();
  EXPECT_EQ(wake_checks(w, false, start), 0u);
  EXPECT_EQ(wake_checks(w, false, start + kSweepPeriod), 0u);
  EXPECT_EQ(wake_checks(w, false, start + kWatchedSweepPeriod), unsigned{kCheckAll});
  EXPECT_EQ(wake_checks(w, false, start + kWatchedSweepPeriod), 0u);
}

}  // namespace
}  // namespace vesk

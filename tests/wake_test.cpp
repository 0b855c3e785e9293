// Black-box tests of what the listener notices through change notification:
// with a long poll interval, each change must act before the interval would
// have ended. The same tests run with notification switched off
// (VESK_NO_WATCH=1) and a short interval: each wake stats the files and
// runs the checks whose stamps moved.
#include <fmt/format.h>

#include <thread>

#include "alarms/pulse.h"
#include "base/clock.h"
#include "listener/wake.h"
#include "listener_fixture.h"
#include "platform/system.h"
#include "send/send.h"

namespace vesk::test {
namespace {

struct WakeMode {
  const char* name;
  bool watch;
  std::chrono::milliseconds interval;
  // How long a change may take to act: less than one interval when it is
  // reported; at interval speed without reports.
  std::chrono::milliseconds bound;
};

class WakeTest : public ListenerTest, public ::testing::WithParamInterface<WakeMode> {
 protected:
  void SetUp() override {
    // Wine's change notifications are not relied on: every wake checks.
    if (GetParam().watch && platform::running_under_wine())
      GTEST_SKIP() << "under Wine the listener checks on every wake";
  }

  std::unique_ptr<VeskProcess> start_waking(const std::string& id, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"poll", id, "msg", "--interval-ms", std::to_string(GetParam().interval.count())};
    args.insert(args.end(), extra.begin(), extra.end());
    Env env;
    if (!GetParam().watch) env.emplace_back("VESK_NO_WATCH", "1");
    auto p = std::make_unique<VeskProcess>(args, env, project.path());
    EXPECT_TRUE(eventually([&] { return registered(id) && fs::exists(idle(id)); }, kPatience)) << p->err();
    // Past the first wake, so that only a notification (or the next
    // interval) can bring the next check; when polling, past the time its
    // stamps take to settle, so that only a moved stamp brings it.
    EXPECT_FALSE(p->wait(GetParam().watch ? 300ms : kStampTick + 3 * GetParam().interval)) << p->err();
    return p;
  }
  std::chrono::milliseconds bound() const { return GetParam().bound; }
};

TEST_P(WakeTest, StopFileEndsTheListener) {
  auto p = start_waking("L");
  write_text(perch("L") / ".stop", "");
  EXPECT_EQ(p->wait(bound()), 0) << p->err();
  EXPECT_FALSE(fs::exists(perch("L") / ".stop"));
}

TEST_P(WakeTest, RemovedReadyFileEndsTheListener) {
  auto p = start_waking("L");
  fs::remove(perch("L") / "ready");
  EXPECT_EQ(p->wait(bound()), 0) << p->err();
}

// What was stored while the host was busy comes out when the marker returns;
// twice, so the listener's own removal and restoring of the marker does not
// hide the host's next change.
TEST_P(WakeTest, IdleMarkerDeliversWhatWasStored) {
  auto p = start_waking("L");
  for (int round = 0; round < 2; ++round) {
    fs::remove(idle("L"));
    std::string body = fmt::format("stored-{}", round);
    ASSERT_EQ(send_to_agent("L", "bob", body), SendOutcome::delivered);
    ASSERT_TRUE(eventually([&] { return waiting("L") == 1; })) << p->err();
    EXPECT_EQ(p->out().find(body), std::string::npos);
    write_text(idle("L"), "");
    EXPECT_TRUE(p->wait_out(body + "</EVENT>", bound())) << round << p->err();
    // The listener restores the marker after writing.
    ASSERT_TRUE(eventually([&] { return fs::exists(idle("L")); }));
  }
}

// Another process stores straight into the spool (a sender that fell back to
// it): the commit is noticed without a connection to the listener.
TEST_P(WakeTest, AnotherProcessesSpoolCommitIsDelivered) {
  auto p = start_waking("L");
  ASSERT_TRUE(enqueue_message("L", "bob", "parked", home.veskery()).ok());
  EXPECT_TRUE(p->wait_out("parked</EVENT>", bound())) << p->err();
}

// An alarm written for a time already due: the pulse file is replaced by rename.
TEST_P(WakeTest, DueAlarmFires) {
  auto p = start_waking("L");
  ASSERT_TRUE(schedule_alarm("L", now_secs() - 1, "due-now").ok());
  EXPECT_TRUE(p->wait_out("due-now</EVENT>", bound())) << p->err();
}

// The drop folder, missing at the start (its parent is watched until it
// appears) or already there; a drop file that goes and comes back is
// announced again.
TEST_P(WakeTest, DropFileIsForwarded) {
  for (bool folder_first : {false, true}) {
    SCOPED_TRACE(folder_first ? "folder there" : "folder created with the file");
    fs::path folder = project.path() / ".claude";
    fs::remove_all(folder);
    if (folder_first) fs::create_directories(folder);
    auto p = start_waking("L");
    auto forwarded = [&] {
      auto rows = peek_undelivered("L-psyche", home.veskery());
      return rows ? rows->size() : 0;
    };
    size_t before = forwarded();
    write_text(folder / "L-commune.md", "");
    EXPECT_TRUE(eventually([&] { return forwarded() == before + 1; }, bound())) << p->err();
    fs::remove(folder / "L-commune.md");
    // The removal has to be seen before the file comes back.
    std::this_thread::sleep_for(GetParam().watch ? 200ms : 3 * GetParam().interval);
    write_text(folder / "L-commune.md", "");
    EXPECT_TRUE(eventually([&] { return forwarded() == before + 2; }, bound())) << p->err();
    write_text(perch("L") / ".stop", "");
    EXPECT_EQ(p->wait(bound()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, WakeTest,
                         ::testing::Values(WakeMode{"notified", true, 5000ms, 4000ms},
                                           WakeMode{"every_wake", false, 200ms, 5000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::test

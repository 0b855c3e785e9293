// Black-box tests of every way `vesk poll` stops: its line, its status and
// what it leaves behind.
#include <regex>

#include "common/base/version.h"
#include "listener_fixture.h"
#include "platform/child.h"
#include "platform/interrupt.h"
#include "platform/system.h"

namespace vesk::test {
namespace {

struct Left {
  bool registered, ready, idle, busy;
};

class StopTest : public ListenerTest {
 protected:
  void expect_left(const std::string& id, Left want) {
    EXPECT_EQ(registered(id), want.registered) << "registry row";
    EXPECT_EQ(fs::exists(perch(id) / "ready"), want.ready) << "ready file";
    EXPECT_EQ(fs::exists(idle(id)), want.idle) << "idle marker";
    EXPECT_EQ(info(id)["pid"] == "BUSY", want.busy) << "info pid";
  }
};

TEST_F(StopTest, StopFile) {
  auto p = start_ready("L");
  write_text(perch("L") / ".stop", "");
  EXPECT_EQ(p->wait(), 0);
  EXPECT_NE(p->err().find(status_line(kStop, "TERMINATED:L")), std::string::npos);
  EXPECT_FALSE(fs::exists(perch("L") / ".stop"));
  expect_left("L", {false, false, true, false});
}

TEST_F(StopTest, ReadyFileMissing) {
  auto p = start_ready("L");
  fs::remove(perch("L") / "ready");
  EXPECT_EQ(p->wait(), 0);
  EXPECT_NE(p->err().find(status_line(kStop, "TERMINATED:L")), std::string::npos);
  expect_left("L", {false, false, true, false});
}

TEST_F(StopTest, ConsoleInterruptTwiceStopsOnce) {
  if (!platform::can_interrupt_children())
    GTEST_SKIP() << "no console to send the interrupt through (run in a terminal)";
  auto p = start_ready("L");
  p->child().interrupt();
  p->child().interrupt();
  EXPECT_EQ(p->wait(), 0);
  std::string err = p->err();
  EXPECT_EQ(err.find("TERMINATED:L"), err.rfind("TERMINATED:L"));
  EXPECT_NE(err.find("TERMINATED:L"), std::string::npos);
  expect_left("L", {false, false, true, false});
}

TEST_F(StopTest, LifetimeEndWritesPulseTrigger) {
  auto p = start_ready("L", {"--timeout-secs", "1"});
  EXPECT_EQ(p->wait(kPatience), 0);
  EXPECT_TRUE(std::regex_match(p->out(), std::regex(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PDT|PST|PT)\)\n)"))) << p->out();
  expect_left("L", {false, true, false, true});
}

TEST_F(StopTest, SignoffDropAfterForwardingIt) {
  auto p = start_ready("L");
  write_text(perch("L") / "poison", "");
  fs::path drop = project.path() / ".claude" / "L-signoff.md";
  write_text(drop, "");
  EXPECT_EQ(p->wait(), 0);
  EXPECT_NE(p->err().find(status_line(kStop, "STOP:L (signoff dropped)")), std::string::npos);
  EXPECT_TRUE(fs::exists(drop));
  EXPECT_FALSE(fs::exists(perch("L") / "poison"));
  auto rows = peek_undelivered("L-psyche", home.veskery());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE((*rows)[0].body.find("kind=\"signoff\""), std::string::npos);
  expect_left("L", {false, false, false, false});
}

TEST_F(StopTest, OnceDeliveryInTheLoopReturnsNormally) {
  auto p = start_ready("L", {"--once"});
  EXPECT_EQ(run_vesk({"send", "L", "hi"}).out, "delivered\n");
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->out(), "<EVENT type=\"msg\" from=\"\">hi</EVENT>\n");
  EXPECT_EQ(p->err(), status_line(kOk, "READY:L (trov v" + std::string(kVersion) + ")"));  // no stop line
  expect_left("L", {false, true, false, true});
}

TEST_F(StopTest, BindFailureEndsWithStatusOne) {
  fs::create_directories(home.veskery() / ".registry");
  auto p = start("L");
  EXPECT_EQ(p->wait(), 1);
  EXPECT_NE(p->err().find("\x1b[31m\xE2\x9A\xA0 Failed to bind: Failed to register address: "), std::string::npos) << p->err();
}

TEST_F(StopTest, UnwritableOutputEndsLikeAnInterruptAndKeepsTheMessage) {
  if (platform::kWindows) GTEST_SKIP() << "Windows has no device that fails every write, like /dev/full";
  platform::ChildOptions o;
  o.args = {"poll", "L", "msg", "--interval-ms", "100"};
  o.env = child_env();
  o.cwd = project.path();
  o.stdout_file = "/dev/full";  // every write fails
  o.stderr_file = project.path() / "err";
  auto child = platform::ChildProcess::start(vesk_bin(), o);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(eventually([&] { return registered("L") && fs::exists(idle("L")); }));
  run_vesk({"send", "L", "--from", "x", "keep me"});
  EXPECT_EQ(child->wait_for(kPatience), 0);
  EXPECT_NE(read_text(project.path() / "err").find("TERMINATED:L"), std::string::npos);
  auto rows = peek_undelivered("L", home.veskery());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "keep me");
  EXPECT_FALSE(registered("L"));
}

TEST_F(StopTest, FatalErrorsExitWithSeventy) {
  write_text(home.trov() / "veskery", "a file, not a directory");
  auto p = start("L");
  EXPECT_EQ(p->wait(), 70);
  EXPECT_NE(p->err().find("Failed to create perch/inbox: "), std::string::npos) << p->err();
}

}  // namespace
}  // namespace vesk::test

// Black-box tests of every way `vesk poll` stops: its line, its status and
// what it leaves behind.
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/version.h"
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

// Listeners on threads of one process, none of which polls (a ten-minute
// poll interval): an interrupt, on whichever thread it lands, ends every one
// of them within one wait. The bound stays below the 30 s sweep, the only
// other wake of a listener at rest.
TEST_F(StopTest, ConsoleInterruptEndsEveryListenerOfAThreadedProcess) {
  if (!platform::can_interrupt_children())
    GTEST_SKIP() << "no console to send the interrupt through (run in a terminal)";
  const std::vector<std::string> ids{"A", "B", "C"};
  TempDir streams;
  platform::ChildOptions o = child_args({"listeners"});
  o.args.insert(o.args.end(), ids.begin(), ids.end());
  o.env = child_env();
  o.cwd = project.path();
  o.stdout_file = streams.path() / "out";
  o.stderr_file = streams.path() / "err";
  auto p = platform::ChildProcess::start(probe_bin(), o);
  ASSERT_TRUE(p) << p.error().text;
  for (const auto& id : ids)
    ASSERT_TRUE(eventually([&] { return registered(id) && fs::exists(idle(id)); }, 60s))
        << id << "\n" << read_text(streams.path() / "err");
  p->interrupt();
  auto status = p->wait_for(20s);
  if (!status) p->kill();
  EXPECT_EQ(status, 0) << read_text(streams.path() / "err");
  std::string err = read_text(streams.path() / "err");
  for (const auto& id : ids) {
    EXPECT_NE(err.find(status_line(kStop, "TERMINATED:" + id)), std::string::npos) << err;
    expect_left(id, {false, false, true, false});
  }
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
  EXPECT_NE((*rows)[0].message.body.find("kind=\"signoff\""), std::string::npos);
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

// Standard output that takes no more writes, a device that fails every one
// or a pipe whose reader went away: the first delivery, a message's or a
// fired alarm's, ends the listener at once as an interrupt would, and what
// it could not write stays in the spool for the next listener.
TEST_F(StopTest, UnwritableOutputEndsLikeAnInterruptAndKeepsTheDelivery) {
  if (platform::kWindows)
    GTEST_SKIP() << "Windows has no device that fails every write, like /dev/full, nor a named pipe opened as a file";
  struct Road {
    std::string name;
    std::function<void(const std::string& id)> deliver;
    std::string kept;  // the undelivered row's body starts so
  } roads[] = {
      {"message", [](const std::string& id) { run_vesk({"send", id, "--from", "x", "keep me"}); }, "keep me"},
      {"alarm", [](const std::string& id) { run_vesk({"alarm", id, "--at", std::to_string(now_secs() - 1), "due"}); },
       "TIMED PULSE "},
  };
  for (bool reader_gone : {false, true}) {
    for (const auto& road : roads) {
      const std::string id = road.name + (reader_gone ? "-pipe" : "-full");
      SCOPED_TRACE(id);
      platform::ChildOptions o;
      o.args = {"poll", id, "msg", "--interval-ms", "100"};
      o.env = child_env();
      o.cwd = project.path();
      o.stdout_file = "/dev/full";  // every write fails
      o.stderr_file = project.path() / (id + ".err");
      std::thread reader;
      if (reader_gone) {
        // A pipe whose reader closes its end as soon as the listener opened
        // the other: the listener's writes find nobody reading.
        o.stdout_file = project.path() / (id + ".fifo");
        platform::ChildOptions mk;
        mk.args = {utf8(o.stdout_file)};
        auto made = platform::ChildProcess::start("/usr/bin/mkfifo", mk);
        ASSERT_TRUE(made.ok());
        ASSERT_EQ(made->wait(), 0);
        reader = std::thread([fifo = o.stdout_file] { std::ifstream in(fifo); });
      }
      auto child = platform::ChildProcess::start(vesk_bin(), o);
      if (reader.joinable()) {
        if (!child.ok()) std::ofstream(o.stdout_file).close();  // lets the reader's open return
        reader.join();
      }
      ASSERT_TRUE(child.ok());
      ASSERT_TRUE(eventually([&] { return registered(id) && fs::exists(idle(id)); }, kPatience));
      road.deliver(id);
      auto status = child->wait_for(60s);
      if (!status) child->kill();
      EXPECT_EQ(status, 0);
      EXPECT_NE(read_text(project.path() / (id + ".err")).find("TERMINATED:" + id), std::string::npos);
      auto rows = peek_undelivered(id, home.veskery());
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].message.body.rfind(road.kept, 0), 0u) << (*rows)[0].message.body;
      EXPECT_FALSE(registered(id));
    }
  }
}

TEST_F(StopTest, FatalErrorsExitWithSeventy) {
  write_text(home.trov() / "veskery", "a file, not a directory");
  auto p = start("L");
  EXPECT_EQ(p->wait(), 70);
  EXPECT_NE(p->err().find("Failed to create perch/inbox: "), std::string::npos) << p->err();
}

}  // namespace
}  // namespace vesk::test

// Black-box tests of the hand-over to an installed listener: a recording
// program stands in for the installed executable.
#include <fstream>
#include <sstream>
#include <thread>

#include "base/version.h"
#include "listener_fixture.h"
#include "platform/child.h"
#include "platform/fs.h"

namespace vesk::test {
namespace {

class HandoffTest : public ListenerTest {
 protected:
  TempDir install;
  fs::path target() { return install.path() / platform::listener_exe_name(); }

  // The installed listener is the probe, which records its arguments,
  // environment and open descriptors per call, then exits with the status of
  // line n of `statuses` (a trailing "rm" moves itself away first).
  void install_script(const std::vector<std::string>& statuses) {
    std::string list;
    for (const auto& s : statuses) list += s + "\n";
    write_text(install.path() / "statuses", list);
    fs::copy_file(probe_bin(), target(), fs::copy_options::overwrite_existing);
    write_text(home.root() / ".claude" / "plugins" / "installed_plugins.json",
               R"({"plugins":{"trov@plovek":[{"installPath":)" + nlohmann::json(utf8(install.path())).dump() + "}]}}");
  }
  std::string recorded(const std::string& name) { return read_text(install.path() / name); }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

TEST_F(HandoffTest, OneHandOverEndsWithTheChildsStatus) {
  install_script({"7"});
  Env extra{{"TROV_TRAMPOLINE_GUARD", "old"}};
  // Names differing in case only are one variable on Windows.
  if (!platform::kWindows) extra.emplace_back("vesk_handoff_child", "0");
  auto p = start("L", {"--live"}, extra);
  EXPECT_EQ(p->wait(), 7);
  EXPECT_EQ(count(p->err(), "HANDOFF:L target=" + utf8(target())), 1u) << p->err();
  EXPECT_EQ(recorded("args"), "poll L listen --live\n");
  std::string env = recorded("env.1");
  EXPECT_NE(env.find("\nVESK_HANDOFF_CHILD=1\n"), std::string::npos);
  EXPECT_NE(env.find("\nTROV_TRAMPOLINE_GUARD=1\n"), std::string::npos);
  EXPECT_EQ(env.find("vesk_handoff_child"), std::string::npos);
  EXPECT_EQ(env.find("TROV_TRAMPOLINE_GUARD=old"), std::string::npos);
  // 3 is the probe reading the directory (Windows has no such list).
  if (!platform::kWindows) {
    EXPECT_EQ(recorded("fds.1"), "0 1 2 3 ");
  }
  EXPECT_FALSE(registered("L"));
  EXPECT_FALSE(fs::exists(perch("L") / "ready"));
}

TEST_F(HandoffTest, BubblesAreRespawnedWhileATargetExists) {
  install_script({"42", "42", "0"});
  auto p = start("L", {"--psyche", "--live"});
  EXPECT_EQ(p->wait(), 0);
  // Exactly three HANDOFF and two HANDOFF_RESPAWN lines, with no pause and
  // no warning between them.
  const std::string handoff = status_line(kOk, "HANDOFF:L target=" + utf8(target()));
  const std::string respawn = status_line(kOk, "HANDOFF_RESPAWN:L next=" + utf8(target()));
  EXPECT_EQ(p->err(), status_line(kOk, "READY:L (trov v" + std::string(kVersion) + ")") + handoff + respawn + handoff +
                          respawn + handoff);
  EXPECT_EQ(recorded("args"), "poll L listen --psyche\npoll L listen --psyche\npoll L listen --psyche\n");
}

TEST_F(HandoffTest, ChildStatusesAreRealEvenWhenSigchldWasIgnored) {
  if (platform::kWindows) GTEST_SKIP() << "Windows has no SIGCHLD: a process handle always keeps the exit code";
  install_script({"7"});
  // The shell starts vesk with SIGCHLD ignored, as some supervisors do.
  platform::ChildOptions o;
  o.args = {"-c", "trap '' CHLD; exec \"$0\" poll L msg --interval-ms 100", utf8(vesk_bin())};
  o.env = child_env();
  o.cwd = project.path();
  o.stderr_file = install.path() / "stderr";
  auto sh = platform::ChildProcess::start("/bin/sh", o);
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->wait_for(kPatience), 7) << read_text(install.path() / "stderr");
}

TEST_F(HandoffTest, AChainThatKeepsHandingBackBacksOff) {
  install_script(std::vector<std::string>(200, "42"));
  auto p = start("L");
  // The prompt respawns come first, however slow the machine; then the chain
  // is paused, and in the second after that it respawns a few times at most.
  EXPECT_TRUE(p->wait_err("HANDOFF_BACKOFF:L", kPatience)) << p->err();
  std::this_thread::sleep_for(1s);
  p->child().kill();
  p->wait();
  size_t spawns = count(recorded("args"), "poll L listen");
  EXPECT_GE(spawns, 4u);
  EXPECT_LE(spawns, 10u);  // without pauses: hundreds in this time
}

TEST_F(HandoffTest, TargetGoneAfterABubbleIsARace) {
  install_script({"42rm"});
  auto p = start("L");
  EXPECT_EQ(p->wait(), 42);
  EXPECT_NE(p->err().find("\x1b[31m\xE2\x9A\xA0 HANDOFF_RESPAWN_RACE:L handoff_available=None after bubble\x1b[0m\n"),
            std::string::npos);
  EXPECT_EQ(recorded("args"), "poll L listen\n");
}

TEST_F(HandoffTest, ATargetThatCannotStartFails) {
  install_script({"0"});
  fs::remove(target());
  write_text(target(), "not a program");
  fs::permissions(target(), fs::perms::owner_read);
  auto p = start("L");
  EXPECT_EQ(p->wait(), 1);
  std::string failed = platform::kWindows ? "CreateProcessW failed (err=" : "posix_spawn failed (err=";
  EXPECT_NE(p->err().find("HANDOFF_FAILED:L " + failed), std::string::npos) << p->err();
  EXPECT_FALSE(registered("L"));
}

TEST_F(HandoffTest, WrapperGetsTheDecisionAndNothingIsCleanedUp) {
  install_script({"0"});
  auto p = start("L", {}, {{"VESK_UNDER_WRAPPER", "1"}});
  EXPECT_EQ(p->wait(), 2);
  EXPECT_NE(p->err().find("HANDOFF_DEFER:L\n"), std::string::npos);
  EXPECT_TRUE(registered("L"));
  EXPECT_TRUE(fs::exists(perch("L") / "ready"));
  EXPECT_TRUE(fs::exists(idle("L")));
  EXPECT_EQ(info("L")["pid"], p->child().pid());
  EXPECT_FALSE(fs::exists(install.path() / "args"));
}

TEST_F(HandoffTest, AHandOverChildBubblesUp) {
  install_script({"0"});
  auto p = start("L", {}, {{"VESK_HANDOFF_CHILD", "1"}});
  EXPECT_EQ(p->wait(), 42);
  EXPECT_NE(p->err().find("HANDOFF_BUBBLE:L\n"), std::string::npos);
  EXPECT_FALSE(registered("L"));
  EXPECT_FALSE(fs::exists(perch("L") / "ready"));
  EXPECT_FALSE(fs::exists(install.path() / "args"));
}

TEST_F(HandoffTest, TheRunningProgramNamedAsInstalledNeverHandsOver) {
  write_text(home.root() / ".claude" / "plugins" / "installed_plugins.json",
             R"({"plugins":{"trov@plovek":[{"installPath":")" + json_path(vesk_bin().parent_path()) + R"("}]}})");
  auto p = start_ready("L");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p->wait(0ms).has_value());
  EXPECT_EQ(p->err().find("HANDOFF"), std::string::npos);
}

}  // namespace
}  // namespace vesk::test

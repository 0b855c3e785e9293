// Black-box tests of the vesk command line: output for people and scripts,
// help, usage errors, and the README walk-through replayed as written.
#include <nlohmann/json.hpp>
#include <regex>

#include "common/veskery/layout.h"
#include "listener_fixture.h"
#include "platform/child.h"

namespace vesk::test {
namespace {

using json = nlohmann::json;

class CliTest : public ListenerTest {};

TEST_F(CliTest, VersionAndHelpWithAnExampleForEveryCommand) {
  auto v = run_vesk({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "vesk 1.10.24\n");
  auto top = run_vesk({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* cmd : {"poll", "send", "alarm", "alarms", "agents", "spool", "stop"}) {
    EXPECT_NE(top.out.find(cmd), std::string::npos) << cmd;
    auto h = run_vesk({cmd, "--help"});
    EXPECT_EQ(h.status, 0) << cmd;
    EXPECT_NE(h.out.find(std::string("Example: vesk ") + cmd), std::string::npos) << h.out;
  }
}

TEST_F(CliTest, UsageErrorsExitWith64) {
  const std::string bad_id = "invalid listener id \"../x\"";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "A subcommand is required"},
      {{"frobnicate"}, ""},
      {{"poll", "L"}, "mode is required"},
      {{"poll", "../x", "msg"}, bad_id},
      {{"send", "../x", "hi"}, bad_id},
      {{"send", "b", "--from", "a/b", "hi"}, "invalid listener id \"a/b\""},
      {{"alarm", "../x", "--in", "1", "m"}, bad_id},
      {{"alarm", "x", "m"}, "--at or --in"},
      {{"alarm", "x", "--at", "1", "--in", "2", "m"}, "excludes"},
      {{"alarm", "x", "--in", "soon", "m"}, ""},
      {{"alarms", "../x"}, bad_id},
      {{"spool", "../x"}, bad_id},
      {{"spool", "x", "--json", "--count"}, "excludes"},
      {{"stop", ".."}, "invalid listener id \"..\""},
      {{"agents", "extra"}, ""},
  };
  for (const auto& c : cases) {
    auto r = run_vesk(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, 64) << joined << r.err;
    EXPECT_FALSE(r.err.empty()) << joined;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << joined << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(home.trov() / "x"));
}

TEST_F(CliTest, AlarmAndAlarms) {
  EXPECT_EQ(run_vesk({"alarms", "demo"}).out, "No alarms pending for demo.\n");
  auto a = run_vesk({"alarm", "demo", "--at", "1700000000", "say \"hi\""});
  EXPECT_EQ(a.out, "1700000000\n");
  EXPECT_TRUE(std::regex_match(read_text(home.pulse("demo")),
                               std::regex("\\[\n  \\{\n    \"epoch\": 1700000000,\n    \"message\": \"say \\\\\"hi\\\\\"\",\n"
                                          "    \"purpose\": \"say \\\\\"hi\\\\\"\",\n    \"key\": \"[0-9a-f]{32}\"\n  \\}\n\\]")))
      << read_text(home.pulse("demo"));
  run_vesk({"alarm", "demo", "--at", "1800000000", std::string(100, 'm') + "\nsecond line"});
  auto list = run_vesk({"alarms", "demo"});
  std::istringstream lines(list.out);
  std::string head, row1, row2;
  std::getline(lines, head);
  std::getline(lines, row1);
  std::getline(lines, row2);
  EXPECT_EQ(head.find("LOCAL TIME"), row1.find(row1.substr(12, 4)));  // columns line up
  EXPECT_EQ(head.find("MESSAGE"), row1.find("say \"hi\""));
  EXPECT_NE(row2.find("\xE2\x80\xA6"), std::string::npos);  // shortened on one line
  auto j = json::parse(run_vesk({"alarms", "demo", "--json"}).out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["message"], "say \"hi\"");
  EXPECT_EQ(j[1]["message"], std::string(100, 'm') + "\nsecond line");
  EXPECT_EQ(j[0]["epoch"], 1700000000);
  auto in = run_vesk({"alarm", "demo", "--in", "60", "later"});
  EXPECT_NEAR(std::stod(in.out), static_cast<double>(std::time(nullptr) + 60), 3);
}

TEST_F(CliTest, AgentsMarksLiveAndStaleRows) {
  EXPECT_EQ(run_vesk({"agents"}).out, "No agents are registered.\n");
  auto p = start_ready("L");
  auto exited = platform::ChildProcess::start("/bin/true", {});
  uint32_t dead = exited->pid();
  exited->wait_for(5s);
  auto db = open_registry(home.veskery());
  ASSERT_TRUE(db->exec(("INSERT INTO agents (id, address, pid, started) VALUES ('gone', '127.0.0.1:9', " + std::to_string(dead) + ", 'then')").c_str()).ok());
  auto human = run_vesk({"agents"});
  EXPECT_TRUE(std::regex_search(human.out, std::regex("ID +ADDRESS +PID +STARTED +STATUS\n")));
  EXPECT_TRUE(std::regex_search(human.out, std::regex("L +127\\.0\\.0\\.1:\\d+ +" + std::to_string(p->child().pid()) + " .* live\n")));
  EXPECT_TRUE(std::regex_search(human.out, std::regex("gone +127\\.0\\.0\\.1:9 +\\d+ +then +stale\n")));
  auto j = json::parse(run_vesk({"agents", "--json"}).out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["id"], "L");
  EXPECT_EQ(j[0]["live"], true);
  EXPECT_EQ(j[1]["live"], false);
  EXPECT_EQ(j[1]["pid"], dead);
}

TEST_F(CliTest, SpoolViews) {
  EXPECT_EQ(run_vesk({"spool", "L"}).out, "No messages are waiting for L.\n");
  EXPECT_EQ(run_vesk({"spool", "L", "--count"}).out, "0\n");
  EXPECT_EQ(run_vesk({"send", "L", "--from", "alice", "short"}).out, "spooled\n");
  const std::string longer = std::string(80, 'z') + "\nmore";
  EXPECT_EQ(run_vesk({"send", "L", "-"}, {}, {}, longer).out, "spooled\n");
  EXPECT_EQ(run_vesk({"spool", "L", "--count"}).out, "2\n");
  auto human = run_vesk({"spool", "L"});
  EXPECT_TRUE(std::regex_search(human.out, std::regex("ID +FROM +TIME +BODY\n1 +alice +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d +short\n")))
      << human.out;
  EXPECT_TRUE(std::regex_search(human.out, std::regex("\n2 +- +")));
  EXPECT_NE(human.out.find(std::string(60, 'z') + "\xE2\x80\xA6\n"), std::string::npos) << human.out;
  auto j = json::parse(run_vesk({"spool", "L", "--json"}).out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["from"], "alice");
  EXPECT_EQ(j[1]["from"], "");
  EXPECT_EQ(j[1]["body"], longer);
  write_text(home.veskery() / "blocked", "");
  auto lost = run_vesk({"send", "blocked", "x"});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.err.find("could not be delivered or stored"), std::string::npos);
}

TEST_F(CliTest, StopAsksARunningListener) {
  auto none = run_vesk({"stop", "nobody"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no listener has run as nobody"), std::string::npos);
  auto p = start_ready("L");
  auto r = run_vesk({"stop", "L"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("stop requested for L \\(listener registered at 127\\.0\\.0\\.1:\\d+\\)\n")));
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(run_vesk({"stop", "L"}).out, "stop requested for L (no listener is registered; the next one to start will stop)\n");
}

// The README walk-through, taken from README.md and run with bash as a new
// user would paste it.
TEST_F(CliTest, ReadmeWalkThroughRunsAsWritten) {
  std::string readme = read_text(fs::path(VESK_SOURCE_DIR) / "README.md");
  const std::string begin = "<!-- walkthrough -->\n```sh\n", end = "```\n<!-- /walkthrough -->";
  size_t from = readme.find(begin), to = readme.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::string script = "set -e\n" + readme.substr(from + begin.size(), to - from - begin.size());
  write_text(project.path() / "walk.sh", script);
  std::string path = fs::path(vesk_bin()).parent_path().string() + ":" + std::getenv("PATH");
  TempDir io;
  platform::ChildOptions o;
  o.args = {(project.path() / "walk.sh").string()};
  o.env = child_env({{"PATH", path}, {"TROV_HOME", ""}, {"HOME", home.root().string()}, {"TMPDIR", home.root().string()}});
  o.cwd = project.path();
  o.stdout_file = io.path() / "out";
  o.stderr_file = io.path() / "err";
  auto child = platform::ChildProcess::start("/bin/bash", o);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child->wait_for(60s), 0) << read_text(io.path() / "err");
  std::string out = read_text(io.path() / "out");
  for (const char* needle : {"delivered\n", "<EVENT type=\"msg\" from=\"alice\">hello bob</EVENT>",
                             "are you there?", "<EVENT type=\"msg\" from=\"alice\">are you there?</EVENT>",
                             "<EVENT type=\"alarm\" target-time=", ">stand-up in 5 minutes</EVENT>",
                             "stop requested for alice", "TERMINATED:bob"})
    EXPECT_NE(out.find(needle), std::string::npos) << needle << "\n" << out;
}

}  // namespace
}  // namespace vesk::test

// Black-box tests of the commands that act on a running listener: stop,
// idle and busy, send's receipt, and the two output formats of poll.
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/version.h"
#include "listener_fixture.h"
#include "platform/child.h"

namespace vesk::test {
namespace {

using json = nlohmann::json;

// Starts real listeners, acts on them with separate vesk commands and judges the effect from three
// sides: the command's status and text, the listener's own streams, and the files in its perch. A
// listener has to be ready before a command is aimed at it, which start_ready sees to. Where
// something must not happen, the test first sleeps long enough for it to show. Listeners still
// running at the end of a check are interrupted and waited for.
class ControlTest : public ListenerTest {
 protected:
  // A wait of zero only polls: no value means that the process has not ended yet.
  bool running(VeskProcess& p) { return !p.wait(0ms).has_value(); }
};

TEST_F(ControlTest, StopWaitsForTheListenerAndLeavesNothingBehind) {
  auto p = start_ready("L");
  auto r = run_vesk({"stop", "L"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stopped L (pid " + std::to_string(p->child().pid()) + ")\n");
  // Ended before the stop returned.
  EXPECT_EQ(p->wait(0ms), 0);
  EXPECT_NE(p->err().find("TERMINATED:L"), std::string::npos);
  EXPECT_FALSE(fs::exists(perch("L") / ".stop"));
  EXPECT_FALSE(registered("L"));

  // The next start of the same id runs on.
  auto next = start_ready("L", {"--fresh"});
  // Gives a stop request left over from the first listener time to take effect before its absence
  // is concluded.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(running(*next)) << next->err();
  EXPECT_EQ(next->err().find("TERMINATED"), std::string::npos);
  EXPECT_EQ(run_vesk({"stop", "L", "--no-wait"}).out,
            "stop requested for L (pid " + std::to_string(next->child().pid()) + ")\n");
  // With --no-wait the command may return before the listener has ended, so this wait needs
  // patience, unlike the one of 0 ms after the plain stop.
  EXPECT_EQ(next->wait(), 0);

  // No live listener: says so, changes nothing, exits 1.
  auto before = tree(home.trov());
  auto none = run_vesk({"stop", "L"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "vesk stop: no listener is running as L\n");
  // The earlier listing was taken after the listener had ended, so its own clean-up cannot appear
  // as a difference.
  EXPECT_EQ(tree(home.trov()), before);
}

TEST_F(ControlTest, StopRemovesARequestNobodyTook) {
  auto p = start_ready("L");
  // Ended by an interrupt and not by vesk stop, so the only stop request in play is the one
  // written below.
  p->child().interrupt();
  ASSERT_EQ(p->wait(), 0);
  write_text(perch("L") / ".stop", "");  // left by an older vesk or a listener killed before it looked
  auto r = run_vesk({"stop", "L"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a stop request left from before was removed"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(perch("L") / ".stop"));
  auto next = start_ready("L");
  // Had the old request survived, this listener would find it and end within this time.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running(*next)) << next->err();
  next->child().interrupt();
  EXPECT_EQ(next->wait(), 0);
}

TEST_F(ControlTest, StopThatTimesOutWithdrawsItsRequest) {
  // A listener that looks at its stop file once a minute: change
  // notification off, else it would see the stop file at once.
  auto p = start_ready("L", {"--interval-ms", "60000"}, {{"VESK_NO_WATCH", "1"}});
  std::this_thread::sleep_for(300ms);  // into its first wait
  // One second of patience against a listener that looks once in sixty: the stop has to give up
  // first.
  auto r = run_vesk({"stop", "L", "--timeout", "1s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is still running after 1s; the request is withdrawn"), std::string::npos) << r.err;
  // Left in place, the file would end the listener at its next look, long after the command had
  // reported failure.
  EXPECT_FALSE(fs::exists(perch("L") / ".stop"));
  EXPECT_TRUE(running(*p));
  p->child().interrupt();
  // More than the one-minute wait of the listener, in case the interrupt takes effect only when
  // that wait is over.
  EXPECT_EQ(p->wait(90s), 0);
}

TEST_F(ControlTest, BusyMakesMessagesWaitAndIdleDeliversThem) {
  auto p = start_ready("L");
  auto busy = run_vesk({"busy", "L"});
  EXPECT_EQ(busy.status, 0);
  EXPECT_EQ(busy.out, "L is busy: messages wait in its spool\n");
  EXPECT_FALSE(fs::exists(idle("L")));
  run_vesk({"send", "L", "--from", "a", "one"});
  run_vesk({"send", "L", "--from", "b", "two"});
  // Both messages must be in the spool before the empty output below says anything about being
  // busy.
  ASSERT_TRUE(eventually([&] { return waiting("L") == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p->out(), "");
  EXPECT_EQ(run_vesk({"idle", "L"}).out, "L is idle: messages are delivered at once\n");
  EXPECT_TRUE(p->wait_out("two</EVENT>\n"));
  // Comparing the whole output shows that the messages come in the order they were sent and once
  // each.
  EXPECT_EQ(p->out(), "<EVENT type=\"msg\" from=\"a\">one</EVENT>\n<EVENT type=\"msg\" from=\"b\">two</EVENT>\n");
  EXPECT_EQ(waiting("L"), 0u);
  p->child().interrupt();
  EXPECT_EQ(p->wait(), 0);
  // The perch outlives its listener, so busy still succeeds here and only adds a notice; an id
  // without a perch gets status 1.
  auto after = run_vesk({"busy", "L"});
  EXPECT_EQ(after.status, 0);
  EXPECT_NE(after.err.find("no listener is running as L now"), std::string::npos);
}

TEST_F(ControlTest, SendToAnIdWithoutAListenerSaysSo) {
  auto r = run_vesk({"send", "nobody", "hello?"});
  // Storing the message counts as success; that nobody is listening is only a notice on standard
  // error.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "spooled\n");
  EXPECT_EQ(r.err, "vesk send: no listener is registered as nobody; the message waits in its spool until one starts\n");
  auto p = start_ready("L");
  auto d = run_vesk({"send", "L", "--", "-starts with a dash"});
  EXPECT_EQ(d.out, "delivered\n");
  EXPECT_EQ(d.err, "");
  EXPECT_TRUE(p->wait_out(">-starts with a dash</EVENT>\n"));
}

TEST_F(ControlTest, NoColorRemovesOnlyTheColourCodes) {
  auto plain = start_ready("P", {}, {{"NO_COLOR", "1"}});
  plain->child().interrupt();
  EXPECT_EQ(plain->wait(), 0);
  // Compares everything written: the signs E2 9C 93 and E2 9C 96 stay, and an escape code or an
  // extra line would fail.
  EXPECT_EQ(plain->err(), "\xE2\x9C\x93 READY:P (trov v" + std::string(kVersion) + ")\n\xE2\x9C\x96 TERMINATED:P\n");
  auto coloured = start_ready("C", {}, {{"NO_COLOR", ""}});  // empty: colour stays
  coloured->child().interrupt();
  EXPECT_EQ(coloured->wait(), 0);
  EXPECT_EQ(coloured->err(), status_line(kOk, "READY:C (trov v" + std::string(kVersion) + ")") +
                                 status_line(kStop, "TERMINATED:C"));
}

TEST_F(ControlTest, JsonLinesRoundTripEveryCharacter) {
  auto p = start_ready("L", {"--format", "jsonl"});
  // Markup, text that already looks escaped, CR LF, control bytes, multi-byte characters and a
  // long tail: each must come back unchanged from the JSON.
  const std::string body = "a<b & \"c\" 'd' &amp; &lt; <br> </EVENT>\nline two\r\n\ttab \x01\x1b[31m caf\xC3\xA9 "
                           "\xE6\x97\xA5\xE6\x9C\xAC " +
                           std::string(1000, 'z');
  EXPECT_EQ(run_vesk({"send", "L", "--from", "x&y\"<z>", "-"}, {}, {}, body).out, "delivered\n");
  // A time in the past makes the alarm due at once. It is set after the message was delivered, so
  // it is the second record.
  EXPECT_EQ(run_vesk({"alarm", "L", "--at", "1700000000", "due <now>"}).status, 0);
  ASSERT_TRUE(p->wait_out("\"type\":\"alarm\"", kPatience)) << p->out();
  std::istringstream lines(p->out());
  std::vector<json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
  ASSERT_EQ(records.size(), 2u) << p->out();
  // Every record carries its message id first; an alarm's is its key.
  EXPECT_EQ(p->out().substr(0, 7), "{\"id\":\"");
  for (auto& r : records) {
    ASSERT_TRUE(r.contains("id")) << r.dump();
    EXPECT_EQ(r["id"].get<std::string>().size(), 32u) << r.dump();
  }
  EXPECT_NE(records[0]["id"], records[1]["id"]);
  // The id differs from run to run; without it the record can be compared as a whole, which also
  // rules out additional fields.
  records[0].erase("id");
  EXPECT_EQ(records[0], (json{{"type", "msg"}, {"from", "x&y\"<z>"}, {"body", body}}));
  EXPECT_EQ(records[1]["type"], "alarm");
  EXPECT_EQ(records[1]["from"], "L");
  EXPECT_EQ(records[1]["body"], "due <now>");
  EXPECT_EQ(records[1]["target_epoch"], 1700000000);
  // target_epoch keeps the requested time from the past, while fired_epoch is the moment of
  // firing, hence close to now.
  EXPECT_NEAR(records[1]["fired_epoch"].get<double>(), static_cast<double>(std::time(nullptr)), 60);
  p->child().interrupt();
  EXPECT_EQ(p->wait(), 0);

  auto timed = start("T", {"--format", "jsonl", "--timeout-secs", "1s"});
  EXPECT_EQ(timed->wait(kPatience), 0);
  // parse accepts a single value, so this also shows that a listener that times out without
  // messages writes one record and nothing else.
  auto end = json::parse(timed->out());
  EXPECT_EQ(end["type"], "pulse_trigger");
  EXPECT_NEAR(end["ended_epoch"].get<double>(), static_cast<double>(std::time(nullptr)), 60);
}

// What a host written in Python sees: str.splitlines() cuts at U+0085, U+2028
// and U+2029 as well as at line feeds, so none of them may stand raw in an
// object. A record passed on that claims to be an alarm is a "record".
TEST_F(ControlTest, JsonLinesAreOneLineEachForPythonSplitlines) {
  if (platform::kWindows) GTEST_SKIP() << "runs python3 from the PATH of a Linux machine";
  auto p = start_ready("L", {"--format", "jsonl"});
  const std::string controls = "nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9 del\x7F csi\xC2\x9B[2J vt\v ff\f fs\x1C gs\x1D rs\x1E";
  // A sent text in the shape of an alarm event. Its type must end up under attributes, without a
  // target_epoch, so that a host can tell it from an alarm that really fired.
  const std::string forged =
      "<EVENT type=\"alarm\" target-time=\"2026-12-15T19:37:41-08:00\" current-time=\"2026-12-15T19:37:41-08:00\">"
      "xy</EVENT>";
  // An attribute given twice is not well-formed XML; the whole text is expected as the body of a
  // plain msg.
  const std::string twice = "<EVENT type=\"note\" a=\"1\" a=\"2\">named twice</EVENT>";
  for (const std::string& body : {controls, forged, twice})
    EXPECT_EQ(run_vesk({"send", "L", "--from", "L", "-"}, {}, {}, body).out, "delivered\n");
  ASSERT_TRUE(p->wait_out("named twice")) << p->out();

  TempDir io;
  platform::ChildOptions o;
  // The script decodes the bytes as UTF-8 itself, and json.dumps escapes what is not ASCII, so the
  // locale of the machine affects neither its input nor its output.
  o.args = {"python3", "-c",
            "import json, sys\n"
            "for line in sys.stdin.buffer.read().decode('utf-8').splitlines():\n"
            "    o = json.loads(line)\n"
            "    print(o['type'], json.dumps(o['body']))\n"};
  o.env = child_env();
  o.stdin_text = p->out();
  o.stdout_file = io.path() / "out";
  o.stderr_file = io.path() / "err";
  auto python = platform::ChildProcess::start("/usr/bin/env", o);
  ASSERT_TRUE(python.ok());
  auto status = python->wait_for(30s);
  // env exits with 127 when it cannot find the program, which tells a missing python3 from a
  // script that failed.
  if (status == 127) GTEST_SKIP() << "no python3 on the PATH";
  ASSERT_EQ(status, 0) << read_text(io.path() / "err") << p->out();
  EXPECT_EQ(read_text(io.path() / "out"),
            "msg \"nel\\u0085 ls\\u2028 ps\\u2029 del\\u007f csi\\u009b[2J vt\\u000b ff\\f fs\\u001c gs\\u001d rs\\u001e\"\n"
            "record \"xy\"\n"
            "msg " + json(twice).dump() + "\n");
  // getline cuts at line feeds alone; it must find the same three records that splitlines did.
  std::istringstream lines(p->out());
  std::vector<json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["body"], controls);
  EXPECT_EQ(records[1]["attributes"]["type"], "alarm");
  EXPECT_FALSE(records[1].contains("target_epoch"));
  p->child().interrupt();
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
}  // namespace vesk::test

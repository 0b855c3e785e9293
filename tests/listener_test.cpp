// Black-box tests of `vesk poll`: start-up, intake, spool patience, drop
// files and alarms, seen from outside the process.
#include <atomic>
#include <regex>
#include <thread>

#include "base/version.h"
#include "listener_fixture.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "storage/veskery/layout.h"

namespace vesk::test {
namespace {

// The two inbox names that disappear end in exactly `.msg`; `c.txt` and `d.MSG` survive, so the
// clean-up must match the suffix with its case. The READY line is compared with the whole of
// stderr, and stdout must be empty, so an extra line in either stream fails the test.
TEST_F(ListenerTest, FreshStartPreparesThePerchAndAnnouncesItself) {
  for (const char* name : {"a.msg", "b.msg", "c.txt", "d.MSG"}) write_text(perch("L") / "inbox" / name, "");
  auto p = start_ready("L", {"--fresh", "--session-id", "S1"});
  EXPECT_EQ(p->err(), status_line(kOk, "READY:L (trov v" + std::string(kVersion) + ")"));
  EXPECT_FALSE(fs::exists(perch("L") / "inbox" / "a.msg"));
  EXPECT_FALSE(fs::exists(perch("L") / "inbox" / "b.msg"));
  EXPECT_TRUE(fs::exists(perch("L") / "inbox" / "c.txt"));
  EXPECT_TRUE(fs::exists(perch("L") / "inbox" / "d.MSG"));
  EXPECT_EQ(read_text(perch("L") / "status"), "STATUS:L pid=" + std::to_string(p->child().pid()) + " mode=msg");
  auto i = info("L");
  EXPECT_EQ(i["pid"], p->child().pid());
  EXPECT_EQ(i["state"], "listener");
  EXPECT_EQ(i["session_id"], "S1");
  EXPECT_FALSE(i.contains("cwd"));
  EXPECT_EQ(lookup_pid("L", home.veskery()), p->child().pid());
  EXPECT_EQ(read_text(perch("L") / "ready"), "");
  EXPECT_EQ(p->out(), "");
}

// The `ready` file written beforehand is what makes this perch count as reused: there is no READY
// line and `old.msg` stays. The planted record shows which fields survive a start. The state
// `live` is kept, while the session id `q` gives way to the one from the environment and the
// working directory and project history are filled in.
TEST_F(ListenerTest, ReusedPerchSkipsInitialisationAndLiveStateIsKept) {
  write_text(perch("L") / "ready", "");
  write_text(perch("L") / "inbox" / "old.msg", "");
  write_text(perch("L") / "info.json",
             R"({"vesk_id":"L","started":"s","mode":"m","pid":"BUSY","session_id":"q","state":"live"})");
  auto p = start_ready("L", {}, {{"VESK_SESSION_ID", "from-env"}});
  EXPECT_EQ(p->err(), "");  // no READY line
  EXPECT_TRUE(fs::exists(perch("L") / "inbox" / "old.msg"));
  auto i = info("L");
  EXPECT_EQ(i["state"], "live");
  EXPECT_EQ(i["cwd"], json_path(project.path()));
  EXPECT_EQ(i["session_id"], "from-env");
  EXPECT_EQ(i["project_history"][0]["name"], utf8(project.path().filename()));
}

TEST_F(ListenerTest, ARunningListenerHoldsItsIdInEveryState) {
  auto first = start_ready("L");
  // Built once, before the loop, with the pid of the running process. In the second round
  // info.json says BUSY instead of a pid, yet the refusal must still name this number, so it has
  // to come from somewhere other than that field.
  const std::string duplicate =
      "\x1b[31m\xE2\x9A\xA0 DUPLICATE:L already has an active listener (pid " + std::to_string(first->child().pid()) +
      ")\x1b[0m\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
  } cases[] = {
      {"plain start", {}, {}},
      {"fresh start", {"--fresh"}, {}},
      {"hand-over child", {}, {{"VESK_HANDOFF_CHILD", "1"}}},
  };
  // Round 0 uses the record the first listener left and round 1 overwrites it, so the three kinds
  // of start give six refusals, each with status 1 and the same text.
  for (int busy = 0; busy < 2; ++busy) {
    // The info file marked busy (as after a start-up delivery) changes nothing.
    if (busy) write_text(perch("L") / "info.json", R"({"vesk_id":"L","started":"s","mode":"m","pid":"BUSY","session_id":"q","state":"listener"})");
    for (const auto& c : cases) {
      auto second = start("L", c.args, c.env);
      EXPECT_EQ(second->wait(), 1) << c.name;
      EXPECT_EQ(second->err(), duplicate) << c.name << " busy=" << busy;
    }
  }
  // The refused starts must leave no trace: the id still resolves to the first process, and a zero
  // wait, which doesn't block, finds no exit status.
  EXPECT_EQ(lookup_pid("L", home.veskery()), first->child().pid());
  EXPECT_FALSE(first->wait(0ms).has_value());
}

// A listener of an older build takes no perch lock: its info file, naming
// its live pid, still keeps a second start away. A live process stands in
// for it.
TEST_F(ListenerTest, AnOlderListenerWithoutThePerchLockStillHoldsItsId) {
  auto older = sleeping_child();
  write_text(perch("L") / "ready", "");
  // The pid goes in unquoted, as a JSON number like the one a running listener records, in
  // contrast to the string BUSY.
  auto record = [&](const std::string& pid) {
    write_text(perch("L") / "info.json",
               R"({"vesk_id":"L","started":"s","mode":"m","pid":)" + pid + R"(,"session_id":"q","state":"listener"})");
  };
  record(std::to_string(older.pid()));
  auto second = start("L");
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(second->err(), "\x1b[31m\xE2\x9A\xA0 DUPLICATE:L already has an active listener (pid " +
                               std::to_string(older.pid()) + ")\x1b[0m\n");
  // A start that is turned away must not leave a registration behind.
  EXPECT_FALSE(registered("L"));

  // A fresh start and a hand-over child take the id over, as before.
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, Env>>{
           {{"--fresh"}, {}}, {{}, {{"VESK_HANDOFF_CHILD", "1"}}}}) {
    // Needed on each turn, because a listener that takes the id over puts its own pid into
    // info.json. Without the rewrite, the second turn would not meet the older listener's record.
    record(std::to_string(older.pid()));
    auto p = start_ready("L", args, env);
    p->child().kill();
    // Waiting for the killed process to be gone keeps it from still holding the id when the next
    // start on the same perch runs.
    p->wait();
  }

  // The same pid in a file written before that process started is a reused
  // pid, not the listener that wrote the file.
  record(std::to_string(older.pid()));
  fs::last_write_time(perch("L") / "info.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto p = start("L");
  // `start` is used here without waiting for readiness, so the check polls until the new pid
  // appears in the record; the 300 ms wait after it shows that the listener stays up.
  EXPECT_TRUE(eventually([&] { return info("L")["pid"] == p->child().pid(); })) << p->err();
  EXPECT_FALSE(p->wait(300ms).has_value()) << p->err();
}

TEST_F(ListenerTest, SimultaneousStartsInAFreshHomeLeaveExactlyOneRunning) {
  for (int trial = 0; trial < 4; ++trial) {
    // A new id per trial, `carol0` to `carol3`, gives each race a perch that no earlier trial has
    // touched.
    std::string id = "carol" + std::to_string(trial);
    auto a = start(id);
    auto b = start(id);
    ASSERT_TRUE(eventually([&] { return a->wait(0ms).has_value() || b->wait(0ms).has_value(); }, kPatience)) << trial;
    // Whichever process has exited is the loser. If both had exited, `a` would be taken as the
    // loser and `b` as the winner, and the 300 ms check below would then fail because `b` has a
    // status.
    auto& loser = a->wait(0ms).has_value() ? a : b;
    auto& winner = a->wait(0ms).has_value() ? b : a;
    EXPECT_EQ(loser->wait(), 1) << trial;
    EXPECT_NE(loser->err().find("DUPLICATE:" + id), std::string::npos) << loser->err();
    EXPECT_TRUE(eventually([&] { return lookup_pid(id, home.veskery()) == winner->child().pid(); })) << trial;
    EXPECT_FALSE(winner->wait(300ms).has_value()) << trial;
    winner->child().interrupt();
    EXPECT_EQ(winner->wait(), 0);
  }
}

// A message queued before the start is delivered during start-up, which replaces the pid in
// info.json with BUSY. The project history written by the same start has to survive that second
// write.
TEST_F(ListenerTest, StartUpDeliveryLeavesTheInfoFileBusyWithItsHistory) {
  ASSERT_TRUE(enqueue_message("L", "a", "queued", home.veskery()).ok());
  auto p = start_ready("L");
  EXPECT_TRUE(p->wait_out(">queued</EVENT>\n"));
  auto i = info("L");
  EXPECT_EQ(i["pid"], "BUSY");
  ASSERT_TRUE(i.contains("project_history")) << i.dump();
  EXPECT_EQ(i["project_history"][0]["name"], utf8(project.path().filename()));
  // The perch lock holds the id while the info file says BUSY.
  auto second = start("L");
  EXPECT_EQ(second->wait(), 1);
  EXPECT_NE(second->err().find("DUPLICATE:L"), std::string::npos) << second->err();
}

// Hosts and other listeners read info.json at any moment: while listeners
// start (the record, the project history), deliver at start-up (busy
// marking) and stop, every read that finds the file finds a whole record.
TEST_F(ListenerTest, InfoJsonIsNeverSeenTorn) {
  std::atomic<bool> done{false};
  // The counters are atomic because they are shared with the reader thread. `example` is a plain
  // string: the reader alone writes it, and the test looks at it after the join.
  std::atomic<int> reads{0}, torn{0};
  std::string example;
  std::thread reader([&] {
    while (!done) {
      auto text = platform::read_file(perch("L") / "info.json");
      if (!text) continue;
      ++reads;
      // With exceptions switched off, broken JSON yields a discarded value instead of throwing.
      // The increment runs only for such a value, and being a post-increment it equals 0 for the
      // first one, so `example` keeps the first torn text.
      if (nlohmann::json::parse(*text, nullptr, false).is_discarded() && torn++ == 0) example = *text;
    }
  });
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(enqueue_message("L", "a", "queued " + std::to_string(round), home.veskery()).ok());
    auto p = start_ready("L");
    EXPECT_TRUE(p->wait_out(">queued " + std::to_string(round) + "</EVENT>\n")) << p->err();
    // The `.stop` file ends the listener with status 0, which brings the writes made while
    // stopping under the reader's eye too.
    write_text(perch("L") / ".stop", "");
    EXPECT_EQ(p->wait(kPatience), 0);
  }
  // The flag has to be set before the join, or the reader would loop for ever.
  done = true;
  reader.join();
  // Without this check the test would also pass if the reader had never found the file.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "e.g. \"" << example << "\"";
}

TEST_F(ListenerTest, OnceDeliversQueuedMessagesBeforeOpeningTheEndpoint) {
  // The order b, a, empty is deliberate. The events must come out in queue order, while the DRAIN
  // line counts 3 messages but lists the senders as `a, b`, sorted and without the empty one.
  for (auto [from, body] : std::vector<std::pair<std::string, std::string>>{{"b", "one"}, {"a", "two"}, {"", "three"}})
    ASSERT_TRUE(enqueue_message("L", from, body, home.veskery()).ok());
  auto p = start("L", {"--once", "--fresh"});
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->out(),
            "<EVENT type=\"msg\" from=\"b\">one</EVENT>\n<EVENT type=\"msg\" from=\"a\">two</EVENT>\n"
            "<EVENT type=\"msg\" from=\"\">three</EVENT>\n");
  EXPECT_NE(p->err().find(status_line(kOk, "DRAIN:3 queued messages (senders: a, b)")), std::string::npos) << p->err();
  EXPECT_FALSE(registered("L"));
  EXPECT_EQ(info("L")["pid"], "BUSY");
  EXPECT_EQ(waiting("L"), 0u);

  // With no named sender at all, the list reads `anonymous`.
  ASSERT_TRUE(enqueue_message("M", "", "x", home.veskery()).ok());
  ASSERT_TRUE(enqueue_message("M", "", "y", home.veskery()).ok());
  auto anon = start("M", {"--once"});
  EXPECT_EQ(anon->wait(), 0);
  EXPECT_NE(anon->err().find("DRAIN:2 queued messages (senders: anonymous)"), std::string::npos);

  // A single queued message is delivered without a DRAIN line.
  ASSERT_TRUE(enqueue_message("N", "z", "single", home.veskery()).ok());
  auto single = start("N", {"--once"});
  EXPECT_EQ(single->wait(), 0);
  EXPECT_EQ(single->err().find("DRAIN:"), std::string::npos);
  EXPECT_EQ(single->out(), "<EVENT type=\"msg\" from=\"z\">single</EVENT>\n");
}

TEST_F(ListenerTest, QueuedMessagesAreDeliveredAtStartAndTheLoopRuns) {
  ASSERT_TRUE(enqueue_message("L", "a", "early", home.veskery()).ok());
  auto p = start_ready("L");
  EXPECT_TRUE(p->wait_out("<EVENT type=\"msg\" from=\"a\">early</EVENT>\n"));
  EXPECT_TRUE(fs::exists(idle("L")));
}

TEST_F(ListenerTest, IntakeWhileIdleWritesAtOnceAfterTheSpool) {
  auto p = start_ready("L");
  // Sender and body cover the escaping: `&`, `<` and the double quote become entities, and the
  // line break becomes `<br>`, so the record stays on one line.
  auto r = run_vesk({"send", "L", "--from", "x&y", "a<b & \"c\"\nsecond"});
  EXPECT_EQ(r.out, "delivered\n");
  EXPECT_TRUE(p->wait_out("<EVENT type=\"msg\" from=\"x&amp;y\">a&lt;b &amp; &quot;c&quot;<br>second</EVENT>\n"));
  // The marker comes back once the record is written and kept as delivered.
  EXPECT_TRUE(eventually([&] { return fs::exists(idle("L")); }));
}

TEST_F(ListenerTest, IntakeWhileBusyIsSpooledUntilTheHostIsIdle) {
  auto p = start_ready("L");
  // Removing the idle marker is how the test plays a busy host; writing it again below releases
  // the message. The sender is told `delivered` even though the message is only in the spool.
  fs::remove(idle("L"));
  EXPECT_EQ(run_vesk({"send", "L", "--from", "x", "wait for me"}).out, "delivered\n");
  EXPECT_TRUE(eventually([&] { return waiting("L") == 1; }));
  // Gives the listener time to write too early, so that the empty output afterwards means
  // something.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p->out(), "");
  write_text(idle("L"), "");
  EXPECT_TRUE(p->wait_out("<EVENT type=\"msg\" from=\"x\">wait for me</EVENT>\n"));
  EXPECT_EQ(waiting("L"), 0u);
}

TEST_F(ListenerTest, SpoolPatienceDeliversAnywayWithTheTimeoutLine) {
  // The patience is cut to 1 second to keep the test short; the `5m` in the expected line is
  // literal text.
  auto p = start_ready("L", {"--spool-patience-secs", "1"});
  fs::remove(idle("L"));
  EXPECT_EQ(run_vesk({"send", "L", "--from", "x", "late"}).out, "delivered\n");
  EXPECT_TRUE(p->wait_out("<EVENT type=\"msg\" from=\"x\">late</EVENT>\n", kPatience));
  EXPECT_NE(p->err().find(status_line(kOk, "TIMEOUT:L (5m spool timeout, delivering)")), std::string::npos);
  // The test never puts the marker back, so its return is the listener's doing after the late
  // delivery.
  EXPECT_TRUE(eventually([&] { return fs::exists(idle("L")); }));
}

TEST_F(ListenerTest, CommuneDropIsAnnouncedOnceWhileItExists) {
  auto p = start_ready("L");
  fs::path drop = project.path() / ".claude" / "L-commune.md";
  write_text(drop, "hello");
  const std::string record = "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + json_path(drop) + "\" from=\"L\"></EVENT>";
  ASSERT_TRUE(eventually([&] { return waiting("L-psyche") == 1; }));
  // A drop that was announced again while the file still exists would show up as a second row by
  // now.
  std::this_thread::sleep_for(500ms);
  // Peeking leaves the row in the spool, which is why the second drop below brings the count to 2
  // and not to 1.
  auto rows = peek_undelivered("L-psyche", home.veskery());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].message.body, record);
  EXPECT_EQ((*rows)[0].message.sender, "L");
  fs::remove(drop);
  // The listener must notice that the file is gone before it is written again, or the new file
  // would pass for the old drop.
  std::this_thread::sleep_for(300ms);
  write_text(drop, "again");
  EXPECT_TRUE(eventually([&] { return waiting("L-psyche") == 2; }));
  EXPECT_EQ(p->out(), "");  // drops are not written to the listener's own output
}

TEST_F(ListenerTest, DropsAreForwardedToARunningPsycheAndPassedThrough) {
  // The psyche listener is started first, so the record reaches its output instead of waiting in
  // the spool. It arrives as it was built, neither escaped nor wrapped in a message event.
  auto psyche = start_ready("L-psyche", {"--psyche"});
  auto p = start_ready("L");
  fs::path drop = project.path() / ".claude" / "L-commune.md";
  write_text(drop, "");
  EXPECT_TRUE(psyche->wait_out("<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + json_path(drop) + "\" from=\"L\"></EVENT>\n"));
  EXPECT_EQ(info("L-psyche")["state"], "psyche");
}

TEST_F(ListenerTest, AlarmsDueAtStartAndWrittenWhileWaitingAreDelivered) {
  // 1000 is a Unix time, 00:16:40 UTC on 1 January 1970, so the alarm is overdue before the
  // listener starts. The pattern leaves clock time and offset open because they depend on the
  // local zone.
  run_vesk({"alarm", "L", "--at", "1000", "past"});
  auto p = start_ready("L");
  std::regex alarm_line(R"re(<EVENT type="alarm" target-time="1970-01-01T\d\d:\d\d:\d\d[+-]\d\d:\d\d" current-time="[^"]+">past</EVENT>\n)re");
  EXPECT_TRUE(eventually([&] { return std::regex_search(p->out(), alarm_line); })) << p->out();
  EXPECT_EQ(read_text(home.pulse("L")), "[]");
  auto r = run_vesk({"alarm", "L", "--in", "1", "soon"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(p->wait_out("\">soon</EVENT>\n", kPatience)) << p->out();
  // Written to an idle host at once, the alarm leaves the file just after.
  EXPECT_TRUE(eventually([&] { return read_text(home.pulse("L")) == "[]"; })) << read_text(home.pulse("L"));
}

TEST_F(ListenerTest, TraceShowsTheLoopWhenSwitchedOn) {
  auto p = start_ready("L", {}, {{"TROV_TRACE", "1"}});
  run_vesk({"alarm", "L", "--in", "1", "traced"});
  // Waiting for this line first lets the other trace lines be looked up in one copy of stderr.
  // Those are matched as fragments that stop before changing values such as the file time and the
  // next deadline, and their order is not checked.
  EXPECT_TRUE(p->wait_err("[DRAIN-DEBUG] fired=1, remaining=0\n", kPatience));
  std::string err = p->err();
  for (const char* needle : {"[POLL-DEBUG] mtime changed: none -> @", "[POLL-DEBUG] loaded 1 entries from pulse file\n",
                             "[POLL-DEBUG] deadline: next_epoch=", "[POLL-DEBUG] calling drain_due_into_cache with 1 entries\n",
                             "[FIRE] spooled to L\n"})
    EXPECT_NE(err.find(needle), std::string::npos) << needle;
}

}  // namespace
}  // namespace vesk::test

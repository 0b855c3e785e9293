// Black-box tests of alarms under races and crashes: real listeners, real
// `vesk alarm` processes, kill -9 between storing and rewriting.
#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "alarms/alarms.h"
#include "alarms/pulse.h"
#include "base/clock.h"
#include "listener_fixture.h"
#include "sqlite/sqlite.h"
#include "storage/veskery/layout.h"

namespace vesk::test {
namespace {

class AlarmTest : public ListenerTest {
 protected:
  // Every row the spool ever stored, delivered or not.
  int64_t spool_rows(const std::string& id) {
    auto db = sqlite::Database::open(perch(id) / "spool.db");
    if (!db) return -1;
    auto st = db->prepare("SELECT COUNT(*) FROM messages");
    if (!st || st->step() != sqlite::Step::Row) return -1;
    return st->column_int(0).value_or(-1);
  }
  size_t pending(const std::string& id) { return alarm_entries(read_pulse_array(home.pulse(id))).size(); }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  static std::string alarm_end(const std::string& message) { return "\">" + message + "</EVENT>\n"; }
};

// The listener's rewrite after firing keeps what was appended meanwhile.
TEST_F(AlarmTest, AlarmsAppendedWhileTheListenerFiresAnotherStayPending) {
  auto p = start_ready("L");
  ASSERT_TRUE(schedule_alarm("L", now_secs() + 1, "A").ok());
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop) {
      if (schedule_alarm("L", now_secs() + 3600, fmt::format("B{}", written.load())).ok()) ++written;
      std::this_thread::sleep_for(5ms);
    }
  });
  bool fired = p->wait_out(alarm_end("A"), kPatience);
  std::this_thread::sleep_for(300ms);
  stop = true;
  writer.join();
  ASSERT_TRUE(fired) << p->err();
  EXPECT_TRUE(eventually([&] { return pending("L") == static_cast<size_t>(written); })) << pending("L") << " of " << written;
  EXPECT_EQ(count(p->out(), alarm_end("A")), 1u);
}

TEST_F(AlarmTest, ConcurrentAlarmWritersAreAllStoredAndEachFiresOnce) {
  auto p = start_ready("L");
  constexpr int kWriters = 10;
  std::vector<std::unique_ptr<VeskProcess>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<VeskProcess>(std::vector<std::string>{"alarm", "L", "--in", "2", fmt::format("near{}", i)}));
    writers.push_back(std::make_unique<VeskProcess>(std::vector<std::string>{"alarm", "L", "--in", "3600", fmt::format("far{}", i)}));
  }
  for (auto& w : writers) {
    EXPECT_EQ(w->wait(kPatience), 0) << w->err();
    EXPECT_TRUE(std::regex_match(w->out(), std::regex("\\d+\n"))) << w->out();
  }
  for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(p->wait_out(alarm_end(fmt::format("near{}", i)), kPatience)) << i;
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(count(p->out(), alarm_end(fmt::format("near{}", i))), 1u) << i;
  auto far = nlohmann::json::parse(run_vesk({"alarms", "L", "--json"}).out);
  EXPECT_EQ(far.size(), size_t{kWriters});
}

// A kill -9 after the fired alarms reached the spool (stored for a busy
// host, or written to an idle one and kept as delivered) and before the
// pulse file lost them: across both runs each alarm is delivered exactly
// once.
TEST_F(AlarmTest, AKillBetweenSpoolAndRewriteFiresEachAlarmOnce) {
  const Env halt{{kHaltBeforeRewriteVar, "1"}};
  enum class Case { at_startup, loop_host_busy, loop_host_idle };
  for (Case c : {Case::at_startup, Case::loop_host_busy, Case::loop_host_idle}) {
    const char* name = c == Case::at_startup ? "start-up scan" : c == Case::loop_host_busy ? "loop, busy" : "loop, idle";
    SCOPED_TRACE(name);
    std::string id = c == Case::at_startup ? "S" : c == Case::loop_host_busy ? "B" : "I";
    std::unique_ptr<VeskProcess> p;
    if (c == Case::at_startup) {
      for (const char* m : {"m1", "m2", "m3"}) ASSERT_TRUE(schedule_alarm(id, now_secs() - 5, m).ok());
      p = start(id, {}, halt);
    } else {
      p = start_ready(id, {}, halt);
      if (c == Case::loop_host_busy) fs::remove(idle(id));
      // All three in one replacement: the listener fires as soon as it sees
      // the file and then halts holding the pulse lock, so a second writer
      // would wait for it forever.
      const int64_t due = now_secs();
      std::string three = fmt::format(R"([{{"epoch":{0},"message":"m1"}},{{"epoch":{0},"message":"m2"}},)"
                                      R"({{"epoch":{0},"message":"m3"}}])",
                                      due);
      fs::path tmp = home.pulse(id);
      tmp += ".test";
      write_text(tmp, three);
      fs::rename(tmp, home.pulse(id));
    }
    ASSERT_TRUE(p->wait_err("[HALT]")) << p->err();
    EXPECT_EQ(spool_rows(id), 3);
    EXPECT_EQ(pending(id), 3u);
    EXPECT_EQ(waiting(id), c == Case::loop_host_idle ? 0u : 3u);
    p->child().kill();
    p->wait();
    auto again = start_ready(id);
    EXPECT_TRUE(eventually([&] { return read_text(home.pulse(id)) == "[]"; }));
    if (c != Case::loop_host_idle) {
      for (const char* m : {"m1", "m2", "m3"}) EXPECT_TRUE(again->wait_out(alarm_end(m))) << again->out();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(spool_rows(id), 3);
    for (const char* m : {"m1", "m2", "m3"})
      EXPECT_EQ(count(p->out(), alarm_end(m)) + count(again->out(), alarm_end(m)), 1u) << m;
  }
}

// An alarm centuries ahead does not shorten the wait, and a lifetime the
// clock cannot hold is no limit.
TEST_F(AlarmTest, FarAlarmsAndHugeLifetimesNeitherSpinNorEnd) {
  for (const char* lifetime : {"9300000000", "999999999999999"}) {
    SCOPED_TRACE(lifetime);
    std::string id = fmt::format("far{}", lifetime);
    ASSERT_TRUE(schedule_alarm(id, INT64_MAX, "never").ok());
    ASSERT_EQ(run_vesk({"alarm", id, "--in", "10000000000", "in 317 years"}).status, 0);
    auto p = start_ready(id, {"--timeout-secs", lifetime}, {{"TROV_TRACE", "1"}});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(p->wait(0ms), std::nullopt) << p->out();
    EXPECT_EQ(p->out(), "");
    // At 100 ms per wait about 15 iterations; a wrapped deadline makes thousands.
    EXPECT_LT(count(p->err(), "[POLL-DEBUG] deadline:"), 60u);
    EXPECT_EQ(pending(id), 2u);
  }
  auto zero = start("zero", {"--timeout-secs", "0"});
  EXPECT_EQ(zero->wait(), 0);
  EXPECT_NE(zero->out().find("PULSE_TRIGGER"), std::string::npos);
  for (const char* bad : {"-1", "18446744073709551616", "1e3"})
    EXPECT_EQ(run_vesk({"poll", "bad", "msg", "--timeout-secs", bad}).status, 64) << bad;
}

// A writer that holds the pulse lock does not hold the loop: the due alarm
// waits for the lock while a stop is honoured, and fires once it is free.
TEST_F(AlarmTest, AHeldPulseLockNeitherHoldsTheLoopNorLosesTheAlarm) {
  auto p = start_ready("L");
  fs::create_directories(home.pulse("L").parent_path());
  {
    auto lock = lock_pulse_file(home.pulse("L"));
    ASSERT_TRUE(lock.ok());
    write_text(home.pulse("L"), fmt::format(R"([{{"epoch":{},"message":"held"}}])", now_secs() - 1));
    std::this_thread::sleep_for(500ms);  // several iterations find the lock held
    write_text(perch("L") / ".stop", "");
    EXPECT_EQ(p->wait(kPatience), 0) << p->err();  // while the lock is still held
    EXPECT_EQ(p->out(), "");
  }
  EXPECT_EQ(pending("L"), 1u);
  auto again = start_ready("L");
  EXPECT_TRUE(again->wait_out(alarm_end("held"))) << again->err();
  EXPECT_TRUE(eventually([&] { return pending("L") == 0; }));
}

TEST_F(AlarmTest, AnUnparsablePulseFileIsReportedAndLeftAlone) {
  const std::string text = "[\n  {\n    \"epoch\": 1,\n    \"message\": \"hand-edited\"\n  },\n]";
  write_text(home.pulse("L"), text);
  const std::string path = json_path(home.pulse("L"));
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"alarm", "L", "--in", "5", "new"}}, {{"alarms", "L"}}, {{"alarms", "L", "--json"}},
               {{"alarms", "L", "--cancel", "1"}}};
  for (const auto& c : cases) {
    auto r = run_vesk(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is not valid JSON: parse error at line 6"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_text(home.pulse("L")), text);
}

// A running listener whose pulse file cannot be parsed says so once per
// cause, fires nothing from it, and fires its alarm once the file is mended.
TEST_F(AlarmTest, AnUnparsablePulseFileIsSaidOnceAndFiresOnceMended) {
  auto p = start_ready("L");
  // Whole files only: the listener never reads one half-way written.
  auto put = [&](const std::string& text) {
    fs::path part = home.pulse("L").string() + ".part";
    write_text(part, text);
    fs::rename(part, home.pulse("L"));
  };
  struct Case {
    std::string broken, cause;
  } cases[] = {
      {"[{\"epoch\":1,\"message\":\"good0\"}]x", "is not valid JSON"},
      {"{\"epoch\":1,\"message\":\"good1\"}", "holds a JSON object, not a JSON array"},
      {"[{\"epoch\":1,\"message\":\"good2\xff\"}]", "is not valid UTF-8"},
  };
  size_t said = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string message = fmt::format("good{}", i);
    put(c.broken);
    ASSERT_TRUE(eventually([&] { return count(p->err(), "PULSE:L ") == said + 1; })) << p->err();
    ++said;
    EXPECT_NE(p->err().find(c.cause), std::string::npos) << p->err();
    put(c.broken);  // the same cause again: not said again
    put(fmt::format("[{{\"epoch\":1,\"message\":\"{}\"}}]", message));
    EXPECT_TRUE(p->wait_out(alarm_end(message))) << p->err();
    EXPECT_TRUE(eventually([&] { return pending("L") == 0; }));
  }
  EXPECT_EQ(count(p->err(), "PULSE:L "), std::size(cases)) << p->err();
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(count(p->out(), alarm_end(fmt::format("good{}", i))), 1u);
}

TEST_F(AlarmTest, AnAlarmThatWasNotStoredIsNotAcknowledged) {
  fs::create_directories(home.trov() / "pulses" / "L.json.tmp" / "x");
  auto r = run_vesk({"alarm", "L", "--in", "5", "lost"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("vesk alarm: the alarm was not stored: cannot write "), std::string::npos) << r.err;
  fs::create_directories(home.trov() / "pulses" / "M.json.lock" / "x");  // a lock file that cannot be opened
  r = run_vesk({"alarm", "M", "--in", "5", "lost"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot lock"), std::string::npos) << r.err;
}

TEST_F(AlarmTest, CancelRemovesPendingAlarms) {
  for (auto [at, message] : std::vector<std::pair<std::string, std::string>>{
           {"2000000000", "x"}, {"2000000000", "y"}, {"2100000000", "x"}})
    ASSERT_EQ(run_vesk({"alarm", "L", "--at", at, message}).status, 0);
  auto r = run_vesk({"alarms", "L", "--cancel", "2000000000", "--message", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "cancelled 1 alarm of L at 2000000000\n");
  r = run_vesk({"alarms", "L", "--cancel", "2000000000"});
  EXPECT_EQ(r.out, "cancelled 1 alarm of L at 2000000000\n");
  r = run_vesk({"alarms", "L", "--cancel", "2000000000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vesk alarms: L has no pending alarm at 2000000000; nothing was cancelled\n");
  EXPECT_EQ(alarm_entries(read_pulse_array(home.pulse("L"))), (std::vector<AlarmEntry>{{2100000000, "x"}}));
  EXPECT_EQ(run_vesk({"alarms", "L", "--message", "x"}).status, 64);
  EXPECT_EQ(run_vesk({"alarms", "L", "--json", "--cancel", "1"}).status, 64);
}

}  // namespace
}  // namespace vesk::test

// Black-box tests of what a listener promises about messages: nothing it
// acknowledged is lost, and no peer can hold its loop.
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "listener_fixture.h"
#include "base/ids.h"
#include "message/wire.h"
#include "platform/child.h"
#include "platform/net.h"
#include "send/send.h"
#include "sqlite/sqlite.h"

namespace vesk::test {
namespace {

class MessagesTest : public ListenerTest {
 protected:
  // A peer connected to the listener's endpoint.
  platform::Socket connect(const std::string& id) {
    auto address = lookup_address(id, home.veskery());
    EXPECT_TRUE(address.has_value());
    auto conn = platform::connect_to(address.value_or(""), 2s);
    EXPECT_TRUE(conn.ok());
    return conn ? std::move(*conn) : platform::Socket();
  }
  // Writes one frame and waits for the receipt: true when it came.
  static bool send_frame(const platform::Socket& conn, const std::string& text, std::chrono::milliseconds wait = kPatience) {
    if (!platform::write_all(conn, encode_frame(text), platform::Clock::now() + 2s)) return false;
    char byte = 0;
    return platform::read_exact(conn, &byte, 1, platform::Clock::now() + wait).ok() && byte == kReceiptByte;
  }
  static void signal(uint32_t pid, const char* sig) {
    platform::ChildOptions o;
    o.args = {sig, std::to_string(pid)};
    auto k = platform::ChildProcess::start("/bin/kill", o);
    ASSERT_TRUE(k.ok());
    k->wait_for(kPatience);
  }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  std::vector<std::string> events_of(const std::string& out) {
    std::vector<std::string> bodies;
    for (size_t at = out.find("\">"); at != std::string::npos; at = out.find("\">", at + 1)) {
      size_t end = out.find("</EVENT>", at);
      if (end == std::string::npos) break;
      bodies.push_back(out.substr(at + 2, end - at - 2));
    }
    return bodies;
  }
};

TEST_F(MessagesTest, StalledPeersDelayNeitherSendersNorAStop) {
  auto p = start_ready("L");
  std::vector<platform::Socket> stalled;
  for (int i = 0; i < 5; ++i) stalled.push_back(connect("L"));
  auto half = connect("L");
  ASSERT_TRUE(platform::write_all(half, std::string("\0\0", 2), platform::Clock::now() + 1s).ok());
  std::this_thread::sleep_for(200ms);
  auto r = run_vesk({"send", "L", "--from", "x", "real"});
  EXPECT_EQ(r.out, "delivered\n");
  // A blocking reader would hold each stalled peer for 2 s before this one,
  // past the sender's wait for its receipt: it would have spooled.
  EXPECT_TRUE(p->wait_out(">real</EVENT>\n", kPatience)) << p->err();

  // More peers than the listener keeps open: the rest wait in the backlog
  // (with a warning) and a real sender is read once the stalled ones expire.
  if (platform::running_under_wine()) {
    write_text(perch("L") / ".stop", "");
    GTEST_SKIP() << "Wine's TCP table reads every process's descriptors per row: with hundreds of connections "
                    "each owner lookup takes seconds, so the flood is not exercised there";
  }
  for (int i = 0; i < 130; ++i) stalled.push_back(connect("L"));
  EXPECT_TRUE(p->wait_err("CONNECTIONS:L 128 connections open; later ones wait in the backlog", kPatience));
  EXPECT_EQ(run_vesk({"send", "L", "--from", "x", "after the flood"}).out, "delivered\n");
  EXPECT_TRUE(p->wait_out(">after the flood</EVENT>\n", kPatience)) << p->err();
  write_text(perch("L") / ".stop", "");
  EXPECT_EQ(p->wait(kPatience), 0);
}

TEST_F(MessagesTest, AnOrderlyStopTakesInEveryQueuedConnection) {
  auto p = start_ready("L");
  fs::remove(idle("L"));
  const int n = 20;
  signal(p->child().pid(), "-STOP");  // nothing is accepted while the connections queue up
  std::vector<std::atomic<int>> outcome(n);
  std::vector<std::thread> senders;
  for (int i = 0; i < n; ++i)
    senders.emplace_back([&, i] { outcome[i] = static_cast<int>(send_to_agent("L", "s", "m" + std::to_string(i))); });
  std::this_thread::sleep_for(500ms);
  write_text(perch("L") / ".stop", "");
  signal(p->child().pid(), "-CONT");
  for (auto& t : senders) t.join();
  // Under Wine on a loaded machine each owner lookup can take seconds, and
  // the listener looks up every connection it accepts before the stop.
  EXPECT_EQ(p->wait(90s), 0);
  auto rows = peek_undelivered("L", home.veskery());
  std::set<std::string> stored;
  for (const auto& row : *rows) stored.insert(row.message.body);
  for (int i = 0; i < n; ++i) {
    EXPECT_NE(outcome[i], static_cast<int>(SendOutcome::lost)) << i;
    EXPECT_TRUE(stored.count("m" + std::to_string(i))) << i;
  }
  EXPECT_EQ(rows->size(), static_cast<size_t>(n));
}

TEST_F(MessagesTest, AListenerKilledWhileItsOutputIsBlockedLosesNothing) {
  if (platform::kWindows) GTEST_SKIP() << "the host that stops reading is a shell pipeline, POSIX only";
  const int n = 3000;
  {
    auto db = open_spool(home.veskery(), "L");
    auto tx = sqlite::Transaction::begin_immediate(*db);
    for (int i = 0; i < n; ++i) {
      std::string sql = "INSERT INTO messages (from_id, body, created_at) VALUES ('s', 'queued message number " +
                        std::to_string(i) + "', 1)";
      ASSERT_TRUE(db->exec(sql.c_str()).ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  // The host reads nothing for 3 s, then everything: the listener blocks in
  // its first writes and is killed there.
  platform::ChildOptions o;
  o.args = {"-c", "\"$0\" poll L msg --interval-ms 100 | (sleep 3; cat > \"$1\")", utf8(vesk_bin()),
            utf8(project.path() / "first.out")};
  o.env = child_env();
  o.cwd = project.path();
  auto host = platform::ChildProcess::start("/bin/sh", o);
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(perch("L") / "status"); }));
  std::this_thread::sleep_for(1s);
  std::string status = read_text(perch("L") / "status");
  uint32_t pid = static_cast<uint32_t>(std::stoul(status.substr(status.find("pid=") + 4)));
  signal(pid, "-KILL");
  EXPECT_TRUE(host->wait_for(kPatience).has_value());
  auto p = start_ready("L");
  EXPECT_TRUE(eventually([&] { return waiting("L") == 0; }, kPatience));
  std::this_thread::sleep_for(200ms);
  std::map<std::string, int> seen;
  for (const auto& b : events_of(read_text(project.path() / "first.out"))) ++seen[b];
  size_t first = seen.size();
  for (const auto& b : events_of(p->out())) ++seen[b];
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, static_cast<size_t>(n));  // the kill came in the middle
  int repeated = 0;
  for (int i = 0; i < n; ++i) {
    int k = seen["queued message number " + std::to_string(i)];
    EXPECT_GE(k, 1) << i;
    repeated += k > 1 ? 1 : 0;
  }
  EXPECT_LE(repeated, 1);
}

// A host that reads its output late holds neither the receipts nor the
// loop: large messages are stored, acknowledged and written as the host reads.
TEST_F(MessagesTest, AHostThatReadsLateGetsEachLargeMessageOnce) {
  if (platform::kWindows) GTEST_SKIP() << "the host that reads late is a shell pipeline, POSIX only";
  platform::ChildOptions o;
  o.args = {"-c", "\"$0\" poll L msg --interval-ms 100 | (sleep 10; cat > \"$1\")", utf8(vesk_bin()),
            utf8(project.path() / "host.out")};
  o.env = child_env();
  o.cwd = project.path();
  auto host = platform::ChildProcess::start("/bin/sh", o);
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(eventually([&] { return registered("L") && fs::exists(idle("L")); }));
  for (size_t size : {300u * 1024, 1024u * 1024}) {
    std::string body(size, 'z');  // a letter no record framing or hex group id holds
    auto r = run_vesk({"send", "L", "--from", "x", "-"}, {}, {}, body);
    EXPECT_EQ(r.out, "delivered\n") << size << ": " << r.err;
  }
  auto small = run_vesk({"send", "L", "--from", "x", "small after them"});
  EXPECT_EQ(small.out, "delivered\n") << small.err;
  ASSERT_TRUE(eventually([&] { return read_text(project.path() / "host.out").find(">small after them</EVENT>") !=
                                      std::string::npos; }, kPatience));
  write_text(perch("L") / ".stop", "");
  EXPECT_TRUE(host->wait_for(kPatience).has_value());
  std::string out = read_text(project.path() / "host.out");
  // Cut into parts, each large body is one group, written once.
  EXPECT_EQ(count(out, "<EVENT-PART seq=\"1/"), 2u);
  EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), 'z')), 300u * 1024 + 1024u * 1024);
  EXPECT_EQ(count(out, ">small after them</EVENT>"), 1u);
  EXPECT_EQ(waiting("L"), 0u);
}

TEST_F(MessagesTest, ABodyNoFrameCanCarryIsRefusedWhole) {
  auto p = start_ready("L");
  for (std::string target : {"L", "nobody-here"}) {
    auto r = run_vesk({"send", target, "--from", "x", "-"}, {}, {}, std::string(17 * 1024 * 1024, 'b'));
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_EQ(r.out, "") << target;
    EXPECT_NE(r.err.find("so it was neither sent nor stored"), std::string::npos) << r.err;
    EXPECT_EQ(waiting(target), 0u) << target;
  }
  EXPECT_EQ(p->out(), "");
}

// Whoever stores first, listener or sender, the spool keeps one copy, and a
// copy of a message the listener already wrote is not written again.
TEST_F(MessagesTest, ARepeatedMessageIdReachesTheHostOnce) {
  auto p = start_ready("L");
  auto conn = connect("L");
  EXPECT_TRUE(send_frame(conn, "__MESSAGE_ID__:m-1\n__REPLY_TO__:x\nonce only\n"));
  EXPECT_TRUE(p->wait_out(">once only</EVENT>\n"));
  // The sender's fallback copy, as after a receipt that went missing.
  ASSERT_TRUE(enqueue_message("L", "x", "once only", home.veskery(), "m-1").ok());
  auto again = connect("L");
  EXPECT_TRUE(send_frame(again, "__MESSAGE_ID__:m-1\n__REPLY_TO__:x\nonce only\n"));
  EXPECT_EQ(run_vesk({"send", "L", "--from", "x", "marker"}).out, "delivered\n");
  EXPECT_TRUE(p->wait_out(">marker</EVENT>\n"));
  EXPECT_EQ(count(p->out(), ">once only</EVENT>"), 1u) << p->out();
  EXPECT_EQ(waiting("L"), 0u);
}

// The plainest peer writes one frame and closes at once: it hears nothing
// either way, so a message the spool cannot take is kept in memory and
// written once the spool takes it.
TEST_F(MessagesTest, AOneWayPeersMessageThatCannotBeStoredIsKeptAndDelivered) {
  auto p = start_ready("L");
  fs::remove(idle("L"));
  auto lock = sqlite::Database::open(perch("L") / "spool.db");
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE").ok());
  {
    auto conn = connect("L");
    ASSERT_TRUE(platform::write_all(conn, encode_frame("__REPLY_TO__:x\nkept\n"), platform::Clock::now() + 2s).ok());
  }
  EXPECT_TRUE(p->wait_err("SPOOL:L cannot store a message; keeping it in memory and retrying"));
  ASSERT_TRUE(lock->exec("ROLLBACK").ok());
  EXPECT_TRUE(eventually([&] { return waiting("L") == 1; }, kPatience));
  write_text(idle("L"), "");
  EXPECT_TRUE(p->wait_out("<EVENT type=\"msg\" from=\"x\">kept</EVENT>\n"));
  EXPECT_EQ(p->err().find("SPOOL:L"), p->err().rfind("SPOOL:L"));  // warned once
}

// A sender that waits for its receipt is told the truth: when the listener
// can neither write nor store its message, it refuses it and keeps
// nothing, so `vesk send` either stores it itself or reports it lost, and
// the host gets it exactly when the sender said so.
TEST_F(MessagesTest, ASendersReportIsWhatTheHostGetsWhenTheSpoolFails) {
  struct Cause {
    const char* name;
    std::function<void()> apply;
    std::function<void()> undo;
  };
  std::optional<sqlite::Database> lock;
  fs::path spool = perch("L") / "spool.db";
  const Cause causes[] = {
      {"locked past the busy time-out",
       [&] {
         auto db = sqlite::Database::open(spool);
         ASSERT_TRUE(db.ok());
         lock.emplace(std::move(*db));
         ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE").ok());
       },
       [&] {
         ASSERT_TRUE(lock->exec("ROLLBACK").ok());
         lock.reset();
       }},
      {"not a database",
       [&] {
         write_text(project.path() / "junk", std::string(8192, 'j'));
         fs::rename(project.path() / "junk", spool);
         for (const char* side : {"-wal", "-shm"}) fs::remove(spool.string() + side);
       },
       [&] { fs::remove(spool); }},
  };
  auto p = start_ready("L");
  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.name);
    // Windows does not replace a file another process holds open.
    if (platform::kWindows && &cause != &causes[0]) continue;
    fs::remove(idle("L"));  // busy: nothing is written straight out
    cause.apply();
    auto lost = run_vesk({"send", "L", "--from", "x", std::string("lost while ") + cause.name});
    EXPECT_EQ(lost.status, 1) << lost.out;
    EXPECT_NE(lost.err.find("could not be delivered or stored"), std::string::npos) << lost.err;
    cause.undo();
    write_text(idle("L"), "");
    auto after = run_vesk({"send", "L", "--from", "x", std::string("after ") + cause.name});
    EXPECT_EQ(after.out, "delivered\n") << after.err;
    EXPECT_TRUE(p->wait_out(std::string(">after ") + cause.name + "</EVENT>\n")) << p->err();
  }
  EXPECT_EQ(p->out().find("lost while"), std::string::npos) << p->out();
  EXPECT_EQ(waiting("L"), 0u);
}

// vesk send's receipt does not come while the listener waits for a locked
// spool: the listener refuses the message (or, read too late, leaves it to
// its sender), the sender stores its own copy once the lock is gone, and
// the host gets it once.
TEST_F(MessagesTest, AReceiptThatTimesOutLeavesOneCopy) {
  auto p = start_ready("L");
  fs::remove(idle("L"));
  auto lock = sqlite::Database::open(perch("L") / "spool.db");
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE").ok());
  std::thread release([&] {
    std::this_thread::sleep_for(7s);  // past the listener's busy wait, within the sender's own
    (void)lock->exec("ROLLBACK");
  });
  auto r = run_vesk({"send", "L", "--from", "x", "just one"});
  release.join();
  // Spooled, unless the listener's own wait began so late (a slow start
  // of the sender) that the lock was gone before it ended.
  EXPECT_TRUE(r.out == "spooled\n" || r.out == "delivered\n") << r.out << r.err;
  EXPECT_EQ(waiting("L"), 1u);
  write_text(idle("L"), "");
  EXPECT_TRUE(p->wait_out(">just one</EVENT>\n"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(p->out(), ">just one</EVENT>"), 1u);
}

// Messages of one intake written straight out are each kept as delivered
// before the next is written: a kill while the spool holds up the first
// one's record repeats that one alone, in either output format.
TEST_F(MessagesTest, AKillWhileDirectWritesAreRecordedRepeatsAtMostOne) {
  if (platform::kWindows) GTEST_SKIP() << "the listener is stopped and killed with POSIX signals";
  for (std::string format : {"lines", "jsonl"}) {
    SCOPED_TRACE(format);
    const std::string id = "K-" + format;
    auto p = start_ready(id, {"--format", format});
    auto lock = sqlite::Database::open(perch(id) / "spool.db");
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE").ok());
    // Queued while the listener is stopped, so that one intake takes them all.
    signal(p->child().pid(), "-STOP");
    const int n = 5;
    std::vector<platform::Socket> conns;
    std::vector<std::string> ids;
    auto body = [](int i) { return "batch-" + std::to_string(i) + "-end"; };
    for (int i = 0; i < n; ++i) {
      ids.push_back(new_message_id());
      conns.push_back(connect(id));
      std::string frame = encode_frame("__MESSAGE_ID__:" + ids[i] + "\n__REPLY_TO__:x\n" + body(i) + "\n");
      ASSERT_TRUE(platform::write_all(conns.back(), frame, platform::Clock::now() + 2s).ok());
    }
    signal(p->child().pid(), "-CONT");
    ASSERT_TRUE(p->wait_out(body(0))) << p->err();
    signal(p->child().pid(), "-KILL");
    p->wait();
    ASSERT_TRUE(lock->exec("ROLLBACK").ok());
    // What each sender does: without a receipt it stores its own copy.
    for (int i = 0; i < n; ++i) {
      char byte = 0;
      bool receipt = platform::read_exact(conns[i], &byte, 1, platform::Clock::now() + 2s).ok();
      if (!receipt) {
        ASSERT_TRUE(enqueue_message(id, "x", body(i), home.veskery(), ids[i]).ok());
      }
    }
    auto again = start_ready(id, {"--format", format});
    EXPECT_TRUE(eventually([&] { return waiting(id) == 0; }));
    write_text(perch(id) / ".stop", "");
    EXPECT_EQ(again->wait(), 0);
    std::string out = p->out() + again->out();
    int repeated = 0;
    for (int i = 0; i < n; ++i) {
      size_t seen = count(out, body(i));
      EXPECT_GE(seen, 1u) << i << "\n" << out;
      repeated += seen > 1 ? 1 : 0;
    }
    EXPECT_LE(repeated, 1) << out;
  }
}

// A peer may name any sender in its frame. Control characters in it never
// reach standard error raw (U+009B starts a control sequence on some
// terminals), and the message is delivered all the same.
TEST_F(MessagesTest, ControlCharactersInAWireSenderAreShownEscaped) {
  auto p = start_ready("L");
  fs::remove(idle("L"));
  auto first = connect("L");
  EXPECT_TRUE(send_frame(first, "__REPLY_TO__:a\xC2\x85" "b\none\n"));
  auto second = connect("L");
  EXPECT_TRUE(send_frame(second, "__REPLY_TO__:c\xC2\x9B" "2J\x1B[0m\ntwo\n"));
  EXPECT_EQ(run_vesk({"stop", "L"}).status, 0);
  auto again = start("L", {"--once"});
  EXPECT_EQ(again->wait(), 0);
  EXPECT_NE(again->err().find(status_line(kOk, "DRAIN:2 queued messages (senders: a&#133;b, c&#155;2J&#27;[0m)")),
            std::string::npos)
      << again->err();
  for (const std::string& err : {p->err(), again->err()})
    for (const char* raw : {"\xC2\x85", "\xC2\x9B", "2J\x1B"}) EXPECT_EQ(err.find(raw), std::string::npos) << err;
  EXPECT_EQ(again->out(), "<EVENT type=\"msg\" from=\"a&#133;b\">one</EVENT>\n"
                          "<EVENT type=\"msg\" from=\"c&#155;2J&#27;[0m\">two</EVENT>\n");
}

TEST_F(MessagesTest, AStopRemovesOnlyItsOwnRegistration) {
  auto p = start_ready("L");
  // Another listener's row under the same id (registered since, say).
  auto db = open_registry(home.veskery());
  ASSERT_TRUE(db->exec("UPDATE agents SET pid = 1, address = '127.0.0.1:9' WHERE id = 'L'").ok());
  write_text(perch("L") / ".stop", "");
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(lookup_address("L", home.veskery()), "127.0.0.1:9");
}

TEST_F(MessagesTest, OutOfDescriptorsTheListenerWaitsInsteadOfSpinning) {
  if (platform::kWindows) GTEST_SKIP() << "Windows has no per-process descriptor limit to lower";
  platform::ChildOptions o;
  o.args = {"-c", "ulimit -n 24; exec \"$0\" poll L msg --interval-ms 100", utf8(vesk_bin())};
  o.env = child_env();
  o.cwd = project.path();
  o.stdout_file = project.path() / "out";
  o.stderr_file = project.path() / "err";
  auto p = platform::ChildProcess::start("/bin/sh", o);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(eventually([&] { return registered("L") && fs::exists(idle("L")); }));
  std::vector<platform::Socket> idle_peers;
  for (int i = 0; i < 40; ++i) idle_peers.push_back(connect("L"));
  auto before = platform::process_cpu_seconds(p->pid());
  std::this_thread::sleep_for(2s);
  auto after = platform::process_cpu_seconds(p->pid());
  ASSERT_TRUE(before && after);
  EXPECT_LT(*after - *before, 1.0);  // a spinning loop burns the whole 2 s
  idle_peers.clear();
  std::this_thread::sleep_for(2500ms);  // the listener lets go of what it held
  // On a loaded machine the listener may still be short of descriptors (its
  // spool cannot open): the sender then falls back to the spool.
  auto r = run_vesk({"send", "L", "--from", "x", "after"});
  EXPECT_TRUE(r.out == "delivered\n" || r.out == "spooled\n") << r.out;
  EXPECT_TRUE(eventually([&] { return read_text(project.path() / "out").find(">after</EVENT>") != std::string::npos; },
                         kPatience));
  p->interrupt();
  EXPECT_EQ(p->wait_for(kPatience), 0);
}

}  // namespace
}  // namespace vesk::test

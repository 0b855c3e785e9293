// Peers that speak only the wire: a sender that connects, writes one frame
// and closes at once, and a one-way listener that reads to the end of the
// stream and never answers. Neither is vesk; both must work with it.
#include <algorithm>
#include <thread>

#include "base/clock.h"
#include "base/ids.h"
#include "listener_fixture.h"
#include "message/wire.h"
#include "platform/child.h"
#include "platform/net.h"

namespace vesk::test {
namespace {

class WirePeersTest : public ListenerTest {
 protected:
  // Connects to the id's registered address, writes the bytes and closes.
  void plain_send(const std::string& id, const std::string& bytes) {
    auto address = lookup_address(id, home.veskery());
    ASSERT_TRUE(address.has_value());
    auto conn = platform::connect_to(*address, 2s);
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    ASSERT_TRUE(platform::write_all(*conn, bytes, platform::Clock::now() + 5s).ok());
  }
  // The same, and waits for the receipt: the listener has stored or written
  // the message when it returns.
  void send_for_receipt(const std::string& id, const std::string& bytes) {
    auto address = lookup_address(id, home.veskery());
    ASSERT_TRUE(address.has_value());
    auto conn = platform::connect_to(*address, 2s);
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    ASSERT_TRUE(platform::write_all(*conn, bytes, platform::Clock::now() + 5s).ok());
    char receipt = 0;
    ASSERT_TRUE(platform::read_exact(*conn, &receipt, 1, platform::Clock::now() + 60s).ok());
  }
};

TEST_F(WirePeersTest, EveryFrameOfASenderThatClosesAtOnceArrives) {
  auto p = start_ready("L");
  const std::string long_body(2000, 'z');  // a letter no other case, framing or hex group id holds
  struct Case {
    const char* name;
    std::string frame_text;
    std::string expected;  // a needle of standard output
  } cases[] = {
      {"reply-to", "__REPLY_TO__:bob\nhello\n", "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>\n"},
      {"no sender", "plain\n", "<EVENT type=\"msg\" from=\"\">plain</EVENT>\n"},
      {"empty", "", "<EVENT type=\"msg\" from=\"\"></EVENT>\n"},
      {"escaped", "__REPLY_TO__:bob\na<b & \"c\"\nnext\n", ">a&lt;b &amp; &quot;c&quot;<br>next</EVENT>\n"},
      {"pass-through record", "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p\" from=\"a\"></EVENT>",
       "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p\" from=\"a\"></EVENT>\n"},
      {"long record cut into parts", "__REPLY_TO__:bob\n" + long_body + "\n", "<EVENT-PART seq=\"1/"},
  };
  for (const auto& c : cases) {
    plain_send("L", encode_frame(c.frame_text));
    EXPECT_TRUE(p->wait_out(c.expected)) << c.name << "\n" << p->err();
  }
  // The parts of the long record carry the whole body.
  std::string out = p->out();
  EXPECT_EQ(std::count(out.begin(), out.end(), 'z'), 2000) << out;

  // Malformed frames are dropped (one that is not UTF-8 with a warning);
  // the next frame arrives.
  plain_send("L", std::string("\0\0", 2));
  plain_send("L", encode_frame("__REPLY_TO__:bob\n\xC3\x28\n"));
  EXPECT_TRUE(p->wait_err("FRAME_DROPPED:L a frame that is not valid UTF-8 was dropped unanswered")) << p->err();
  plain_send("L", encode_frame("__REPLY_TO__:bob\nafter the bad ones\n"));
  EXPECT_TRUE(p->wait_out(">after the bad ones</EVENT>\n")) << p->err();
  EXPECT_EQ(p->err().find("PEER_REFUSED"), std::string::npos) << p->err();
}

TEST_F(WirePeersTest, QueuedMessagesComeBeforeANewArrival) {
  auto p = start_ready("L");
  fs::remove(idle("L"));
  plain_send("L", encode_frame("__REPLY_TO__:a\nfirst\n"));
  ASSERT_TRUE(eventually([&] { return waiting("L") == 1; })) << p->err();
  write_text(idle("L"), "");
  plain_send("L", encode_frame("__REPLY_TO__:a\nsecond\n"));
  EXPECT_TRUE(p->wait_out(">second</EVENT>\n")) << p->err();
  EXPECT_EQ(p->out(), "<EVENT type=\"msg\" from=\"a\">first</EVENT>\n<EVENT type=\"msg\" from=\"a\">second</EVENT>\n");
}

// A frame's id line names its message: a second frame under the same id but
// with another sender or body is another message and reaches the host too,
// idle or busy; only a true repeat (same id, sender and body) is dropped.
TEST_F(WirePeersTest, AnIdLineReusedForOtherContentIsANewMessage) {
  auto p = start_ready("L");
  const std::string id = new_message_id();
  auto frame = [&](const std::string& from, const std::string& body) {
    return encode_frame(compose_message_id(id, "__REPLY_TO__:" + from + "\n" + body));
  };
  plain_send("L", frame("a", "first"));
  EXPECT_TRUE(p->wait_out(">first</EVENT>\n")) << p->err();
  plain_send("L", frame("a", "other body"));
  plain_send("L", frame("b", "first"));
  EXPECT_TRUE(p->wait_out("<EVENT type=\"msg\" from=\"b\">first</EVENT>\n")) << p->err();
  // The delivery puts the idle marker back once it is written whole; the
  // host becomes busy only after that.
  ASSERT_TRUE(eventually([&] { return fs::exists(idle("L")); })) << p->err();
  fs::remove(idle("L"));
  plain_send("L", frame("a", "while busy"));
  plain_send("L", frame("a", "first"));  // the true repeat
  ASSERT_TRUE(eventually([&] { return waiting("L") == 1; })) << p->err();
  write_text(idle("L"), "");
  EXPECT_TRUE(p->wait_out(">while busy</EVENT>\n")) << p->err();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p->out(),
            "<EVENT type=\"msg\" from=\"a\">first</EVENT>\n"
            "<EVENT type=\"msg\" from=\"a\">other body</EVENT>\n"
            "<EVENT type=\"msg\" from=\"b\">first</EVENT>\n"
            "<EVENT type=\"msg\" from=\"a\">while busy</EVENT>\n");
}

// A spool.db that is not a database: a plain sender's frame still reaches an
// idle host (with one warning naming the error), an alarm due while the host
// is busy is reported once and stays in the pulse file, and it reaches the
// host once the host is idle.
TEST_F(WirePeersTest, AJunkSpoolNeitherLosesAFrameNorRepeatsItsErrors) {
  fs::create_directories(perch("L"));
  write_text(perch("L") / "spool.db", std::string(4096, 'j'));
  auto p = start_ready("L");
  plain_send("L", encode_frame("__REPLY_TO__:a\nthrough a junk spool\n"));
  EXPECT_TRUE(p->wait_out(">through a junk spool</EVENT>\n")) << p->err();
  EXPECT_TRUE(p->wait_err("SPOOL:L spool.db cannot be used (file is not a database)")) << p->err();

  // The delivery puts the marker back after its last byte: removed before
  // that, it would come back and the alarm find the host idle.
  ASSERT_TRUE(eventually([&] { return fs::exists(idle("L")); })) << p->err();
  fs::remove(idle("L"));
  ASSERT_EQ(run_vesk({"alarm", "L", "--at", std::to_string(now_secs() - 1), "while busy"}).status, 0);
  EXPECT_TRUE(p->wait_err("[FIRE-ERROR] spool write failed for L: file is not a database\n")) << p->err();
  // Each wake would try again; a spinning loop makes thousands of lines.
  std::this_thread::sleep_for(1500ms);
  const std::string err = p->err();
  EXPECT_EQ(err.find("[FIRE-ERROR]"), err.rfind("[FIRE-ERROR]")) << err;
  EXPECT_EQ(err.find("SPOOL:L"), err.rfind("SPOOL:L")) << err;
  EXPECT_NE(read_text(home.pulse("L")).find("while busy"), std::string::npos);

  write_text(idle("L"), "");
  EXPECT_TRUE(p->wait_out(">while busy</EVENT>\n")) << p->err();
  EXPECT_TRUE(eventually([&] { return read_text(home.pulse("L")).find("while busy") == std::string::npos; }));
  write_text(perch("L") / ".stop", "");
  EXPECT_EQ(p->wait(kPatience), 0);
}

// A sender that stored a message itself kept its body as sent ("hi\n"); the
// same message handed over again in a frame (a relay after a crash, a body
// read by `vesk send -`) is a true repeat, to a busy host or an idle one:
// the host sees it once.
TEST_F(WirePeersTest, ATrueRepeatOfABodyEndingInALineFeedIsOneCopy) {
  auto p = start_ready("L");
  fs::remove(idle("L"));
  const std::string id = new_message_id();
  ASSERT_TRUE(enqueue_message("L", "a", "hi\n", home.veskery(), id).ok());
  const std::string repeat = encode_frame(compose_message_id(id, "__REPLY_TO__:a\nhi\n"));
  send_for_receipt("L", repeat);  // busy: the store keeps one copy
  write_text(idle("L"), "");
  EXPECT_TRUE(p->wait_out(">hi</EVENT>\n")) << p->err();
  ASSERT_TRUE(eventually([&] { return fs::exists(idle("L")); })) << p->err();
  send_for_receipt("L", repeat);  // idle: not written straight out again
  send_for_receipt("L", encode_frame("__REPLY_TO__:a\nafter\n"));
  EXPECT_TRUE(p->wait_out(">after</EVENT>\n")) << p->err();
  EXPECT_EQ(p->out(), "<EVENT type=\"msg\" from=\"a\">hi</EVENT>\n<EVENT type=\"msg\" from=\"a\">after</EVENT>\n");
}

// A spool that cannot be opened and an alarm whose firing failed are tried
// again on their own short back-off, not once per poll interval (a minute
// here): once the spool is mended, the message kept in memory for the busy
// host and the alarm reach it within seconds.
TEST_F(WirePeersTest, RetriesKeepTheirOwnClockWhateverThePollInterval) {
  fs::create_directories(perch("L"));
  write_text(perch("L") / "spool.db", std::string(4096, 'j'));
  VeskProcess p({"poll", "L", "msg", "--interval-ms", "60000"}, {}, project.path());
  ASSERT_TRUE(eventually([&] { return registered("L") && fs::exists(idle("L")); }, 60s)) << p.err();
  fs::remove(idle("L"));
  plain_send("L", encode_frame("__REPLY_TO__:a\nkept in memory\n"));
  EXPECT_TRUE(p.wait_err("SPOOL:L cannot store a message", 60s)) << p.err();
  ASSERT_EQ(run_vesk({"alarm", "L", "--at", std::to_string(now_secs() - 1), "due"}).status, 0);
  EXPECT_TRUE(p.wait_err("[FIRE-ERROR] spool write failed for L", 60s)) << p.err();
  fs::remove(perch("L") / "spool.db");
  // Well inside the poll interval, however loaded the machine.
  EXPECT_TRUE(eventually([&] { return waiting("L") == 2; }, 30s)) << p.err();
  write_text(perch("L") / ".stop", "");
  EXPECT_EQ(p.wait(60s), 0);
}

// Runs a system program to its end; its status, or none when it cannot run.
std::optional<int> run_program(const fs::path& program, std::vector<std::string> args) {
  auto c = platform::ChildProcess::start(program, child_args(std::move(args)));
  if (!c) return std::nullopt;
  return c->wait_for(60s);
}

// A perch on a disk too small for the spool to grow, with an idle host: new
// messages are still written straight out, and the history of each (which
// keeps a late copy a sender stores from being written again) is kept once
// the disk has room again.
TEST_F(WirePeersTest, AFullDiskWithAnIdleHostDeliversAndRecordsOnceThereIsRoom) {
  if (platform::kWindows) GTEST_SKIP() << "a small tmpfs stands for the full disk, Linux only";
  const fs::path perch_dir = perch("L");
  fs::create_directories(perch_dir);
  if (run_program("/bin/mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", utf8(perch_dir)}) != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  struct Unmount {
    fs::path dir;
    ~Unmount() { (void)run_program("/bin/umount", {"-l", utf8(dir)}); }
  } unmount{perch_dir};
  auto p = start_ready("L");
  (void)run_program("/bin/dd", {"if=/dev/zero", "of=" + utf8(perch_dir / "filler"), "bs=4k"});
  std::vector<std::string> ids;
  const std::string body(1000, 'f');
  for (int i = 0; i < 30; ++i) {
    ids.push_back(new_message_id());
    send_for_receipt("L", encode_frame(compose_message_id(ids.back(), "__REPLY_TO__:a\n" + std::to_string(i) + body)));
  }
  // Each message is written in parts; their first parts count them.
  auto written = [&] {
    std::string out = p->out();
    size_t n = 0;
    for (size_t at = out.find("seq=\"1/"); at != std::string::npos; at = out.find("seq=\"1/", at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return written() == ids.size(); }, 60s)) << p->err();
  fs::remove(perch_dir / "filler");
  KeptSpool spool(home.veskery(), "L");
  EXPECT_TRUE(eventually(
      [&] {
        return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
          auto held = spool.holds(id);
          return held && *held;
        });
      },
      30s))
      << p->err();
  write_text(perch_dir / ".stop", "");
  EXPECT_EQ(p->wait(60s), 0);
  EXPECT_EQ(written(), ids.size());
}

TEST_F(WirePeersTest, StrictPeersRefuseASenderThatClosedButNotVeskSend) {
  if (platform::kWindows) GTEST_SKIP() << "the listener is held with SIGSTOP while the sender closes, POSIX only";
  auto signal = [](uint32_t pid, const char* sig) {
    platform::ChildOptions o;
    o.args = {sig, std::to_string(pid)};
    auto k = platform::ChildProcess::start("/bin/kill", o);
    ASSERT_TRUE(k.ok());
    k->wait_for(kPatience);
  };
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, Env>>{
           {{"--strict-peers"}, {}}, {{}, {{"VESK_STRICT_PEERS", "1"}}}}) {
    auto p = start_ready("L", args, env);
    // The sender has closed before the listener accepts: no owner is left.
    signal(p->child().pid(), "-STOP");
    plain_send("L", encode_frame("__REPLY_TO__:a\nunproven\n"));
    signal(p->child().pid(), "-CONT");
    EXPECT_TRUE(p->wait_err("PEER_REFUSED:L connection closed unread: strict peers")) << p->err();
    EXPECT_EQ(run_vesk({"send", "L", "--from", "a", "proven"}).out, "delivered\n");
    EXPECT_TRUE(p->wait_out(">proven</EVENT>\n")) << p->err();
    EXPECT_EQ(p->out().find("unproven"), std::string::npos);
    write_text(perch("L") / ".stop", "");
    EXPECT_EQ(p->wait(), 0);
  }
}

// A listener registered without receipts that reads each connection to the
// end of its stream, after `accept_delay`, and records what it read.
class OneWayListener {
 public:
  OneWayListener(const TempHome& home, const std::string& id, std::chrono::milliseconds accept_delay) {
    platform::init_network();
    auto sock = platform::listen_loopback();
    EXPECT_TRUE(sock.ok());
    socket_ = std::move(*sock);
    auto address = platform::local_address(socket_);
    fs::create_directories(home.veskery());
    EXPECT_TRUE(register_agent(id, *address, home.veskery(), /*receipts=*/false).ok());
    thread_ = std::thread([this, accept_delay] {
      std::this_thread::sleep_for(accept_delay);
      if (!platform::wait_readable(socket_, static_cast<int>(kPatience.count()))) return;
      auto conn = platform::accept_connection(socket_);
      if (!conn) return;
      char buf[4096];
      auto until = platform::Clock::now() + kPatience;
      while (platform::Clock::now() < until) {
        auto got = platform::read_available(*conn, buf, sizeof buf);
        if (!got || (*got && **got == 0)) break;  // the sender closed: the stream's end
        if (*got) read_.append(buf, **got);
        else std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~OneWayListener() {
    if (thread_.joinable()) thread_.join();
  }
  std::string read() {
    thread_.join();
    return read_;
  }

 private:
  platform::Socket socket_;
  std::thread thread_;
  std::string read_;
};

TEST_F(WirePeersTest, ASendToAOneWayListenerIsDeliveredOnce) {
  for (auto delay : {0ms, 3000ms}) {
    OneWayListener peer(home, "oneway", delay);
    auto r = run_vesk({"send", "oneway", "--from", "a", "just once"});
    EXPECT_EQ(r.out, "delivered\n") << "accept delay " << delay.count() << " ms: " << r.err;
    EXPECT_EQ(peer.read(), encode_frame("__REPLY_TO__:a\njust once\n")) << delay.count();
    EXPECT_EQ(waiting("oneway"), 0u) << "spooled as well, accept delay " << delay.count() << " ms";
  }
}

}  // namespace
}  // namespace vesk::test

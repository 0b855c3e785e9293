#include "send/send.h"

#include <gtest/gtest.h>

#include <thread>

#include "listener/endpoint.h"
#include "message/wire.h"
#include "platform/child.h"
#include "shortcuts.h"
#include "storage/registry/registry.h"
#include "storage/spool/spool.h"
#include "storage/veskery/layout.h"
#include "test_support.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::TempHome;

// A listener's side of one exchange, on a thread: takes one connection,
// reads its frame and answers with a receipt or not.
std::thread serve_one(const platform::Socket& listener, bool receipt, std::optional<std::string>& got) {
  return std::thread([&listener, receipt, &got] {
    if (!platform::wait_readable(listener, 5000)) return;
    auto conn = platform::accept_connection(listener);
    if (!conn) return;
    got = read_frame(*conn, platform::Clock::now() + 2s);
    if (receipt && got) send_receipt(*conn);
  });
}

TEST(Send, ReceiptsDecideBetweenDeliveredAndTheSpool) {
  struct Case {
    const char* name;
    bool registered_with_receipts;
    bool listener_answers;
    SendOutcome outcome;
    size_t spooled;
    const char* frame;  // a one-way listener gets no id line
  } cases[] = {
      {"one-way listener: the written frame counts", false, false, SendOutcome::delivered, 0,
       "__REPLY_TO__:a\nping\n"},
      {"one-way listener that answers anyway", false, true, SendOutcome::delivered, 0, "__REPLY_TO__:a\nping\n"},
      {"acknowledging listener that answers", true, true, SendOutcome::delivered, 0,
       "__MESSAGE_ID__:m-1\n__REPLY_TO__:a\nping\n"},
      {"acknowledging listener that closes unanswered", true, false, SendOutcome::spooled, 1,
       "__MESSAGE_ID__:m-1\n__REPLY_TO__:a\nping\n"},
  };
  for (const auto& c : cases) {
    TempHome h;
    auto sock = platform::listen_loopback();
    ASSERT_TRUE(sock.ok());
    ASSERT_TRUE(register_agent("b", *platform::local_address(*sock), veskery_dir(), c.registered_with_receipts).ok());
    std::optional<std::string> got;
    auto peer = serve_one(*sock, c.listener_answers, got);
    EXPECT_EQ(send_to_agent("b", "a", "ping", "m-1"), c.outcome) << c.name;
    peer.join();
    EXPECT_EQ(got, c.frame) << c.name;
    EXPECT_EQ(peek_undelivered("b", h.veskery())->size(), c.spooled) << c.name;
    // The fallback stored under the message's id: a second copy adds nothing.
    ASSERT_TRUE(enqueue_message("b", "a", "ping", h.veskery(), "m-1").ok());
    EXPECT_EQ(peek_undelivered("b", h.veskery())->size(), c.spooled ? c.spooled : 1) << c.name;
  }
}

TEST(Send, TwoEndpointsExchangeFramedMessages) {
  TempHome h;
  auto a = bind_endpoint("a", 500ms);
  auto b = bind_endpoint("b", 500ms);
  ASSERT_TRUE(a.ok() && b.ok());
  std::optional<std::string> at_b, at_a;
  auto rb = serve_one(b->socket(), true, at_b);
  EXPECT_EQ(send_to_agent("b", "a", "ping", "id.1"), SendOutcome::delivered);
  rb.join();
  EXPECT_EQ(at_b, "__MESSAGE_ID__:id.1\n__REPLY_TO__:a\nping\n");
  auto ra = serve_one(a->socket(), true, at_a);
  EXPECT_EQ(send_to_agent("a", "", "pong"), SendOutcome::delivered);  // a new id
  ra.join();
  ASSERT_TRUE(at_a.has_value());
  EXPECT_EQ(at_a->substr(0, 15), "__MESSAGE_ID__:");
  EXPECT_EQ(at_a->substr(15 + 32), "\npong\n");
  EXPECT_TRUE(peek_undelivered("b", h.veskery())->empty());
}

TEST(Send, UnreachableTargetsFallBackToTheSpool) {
  TempHome h;
  fs::path v = veskery_dir();
  // A port that no longer listens.
  std::string dead_address;
  {
    auto gone = platform::listen_loopback();
    dead_address = *platform::local_address(*gone);
  }
  auto live = test::sleeping_child();
  auto exited = platform::ChildProcess::start(test::probe_bin(), test::child_args({"exit", "0"}));
  uint32_t dead_pid = exited->pid();
  exited->wait_for(test::kPatience);
  // A port that listens, held by this process: registered under a dead pid
  // the row is stale, whoever listens there; under a live pid it is a
  // socket of our user, held by another of our processes, and is written to.
  auto taken = platform::listen_loopback();
  std::string taken_address = *platform::local_address(*taken);
  std::string unbracketed = "::1:" + taken_address.substr(taken_address.rfind(':') + 1);

  struct Case {
    std::string name, address;
    int64_t pid;
    bool row_stays;
  } cases[] = {
      {"dead process", dead_address, dead_pid, false},
      {"live process", dead_address, live.pid(), true},
      {"address that does not parse", "not-an-address", dead_pid, true},  // no connect, no pid check
      {"unbracketed IPv6 address", unbracketed, dead_pid, true},
      {"port held by a process other than the registered dead one", taken_address, dead_pid, false},
  };
  auto register_t = [&](const std::string& address, int64_t pid) {
    auto db = open_registry(v);
    std::string sql = "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('t', '" + address + "', " + std::to_string(pid) + ", 's')";
    ASSERT_TRUE(db->exec(sql.c_str()).ok());
  };
  for (const auto& c : cases) {
    register_t(c.address, c.pid);
    EXPECT_EQ(send_to_agent("t", "me", c.name), SendOutcome::spooled) << c.name;
    EXPECT_EQ(lookup_address("t", v).has_value(), c.row_stays) << c.name;
  }
  register_t(taken_address, live.pid());
  EXPECT_EQ(send_to_agent("t", "me", "port of our user held by another live process"), SendOutcome::delivered);
  EXPECT_TRUE(lookup_address("t", v).has_value());
  EXPECT_EQ(send_to_agent("nobody", "me", "hello"), SendOutcome::spooled);
  auto rows = peek_undelivered("nobody", v);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].message.sender, "me");
  EXPECT_EQ((*rows)[0].message.body, "hello");
  EXPECT_TRUE(fs::exists(h.perch("nobody") / ".has-messages"));
  EXPECT_EQ(peek_undelivered("t", v)->size(), 5u);
  EXPECT_EQ(send_to_agent("../escape", "me", "x"), SendOutcome::lost);
}

TEST(Send, AReceiverThatDoesNotReadCannotHoldTheSender) {
  TempHome h;
  auto stuck = platform::listen_loopback();  // accepts into the backlog, never reads
  ASSERT_TRUE(register_agent("stuck", *platform::local_address(*stuck), veskery_dir()).ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_to_agent("stuck", "me", std::string(kMaxFrameBytes - 1000, 'x')), SendOutcome::spooled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(peek_undelivered("stuck", veskery_dir())->size(), 1u);
}

TEST(Send, AListenerThatClosesWithoutReadingGetsTheMessageSpooled) {
  TempHome h;
  auto refusing = platform::listen_loopback();
  ASSERT_TRUE(register_agent("r", *platform::local_address(*refusing), veskery_dir()).ok());
  std::thread listener([&] {
    if (!platform::wait_readable(*refusing, 5000)) return;
    auto conn = platform::accept_connection(*refusing);
    std::this_thread::sleep_for(300ms);  // the frame arrives, then the connection is closed unread
  });
  EXPECT_EQ(send_to_agent("r", "me", "refused"), SendOutcome::spooled);
  listener.join();
  EXPECT_EQ(peek_undelivered("r", veskery_dir())->size(), 1u);
}

// A message no frame can carry is neither sent nor stored: a listener would
// drop the frame, and the spool would hand the host more than any frame.
TEST(Send, MessagesNoFrameCanCarryAreRefusedWhole) {
  TempHome h;
  auto ep = bind_endpoint("big", 500ms);
  ASSERT_TRUE(ep.ok());
  EXPECT_FALSE(fits_a_frame("me", std::string(kMaxFrameBytes, 'x')));
  EXPECT_TRUE(fits_a_frame("me", std::string(kMaxFrameBytes - 1000, 'x')));
  EXPECT_EQ(send_to_agent("big", "me", std::string(kMaxFrameBytes, 'x')), SendOutcome::too_large);
  EXPECT_EQ(send_to_agent("unregistered", "me", std::string(kMaxFrameBytes, 'x')), SendOutcome::too_large);
  EXPECT_FALSE(platform::wait_readable(ep->socket(), 0));  // no connection was made
  EXPECT_TRUE(peek_undelivered("big", veskery_dir())->empty());
  EXPECT_TRUE(peek_undelivered("unregistered", veskery_dir())->empty());
}

}  // namespace
}  // namespace vesk

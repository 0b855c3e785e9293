#include "listener/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "message/wire.h"
#include "platform/process.h"
#include "shortcuts.h"
#include "storage/registry/registry.h"
#include "storage/veskery/layout.h"
#include "test_support.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempHome;
using test::write_text;

// Connects to the endpoint and writes raw bytes; the connection stays open
// until the returned socket is dropped.
platform::Socket raw_send(const LoopbackEndpoint& ep, const std::string& bytes) {
  auto conn = platform::connect_to(ep.address(), 2s);
  EXPECT_TRUE(conn.ok());
  if (!bytes.empty()) {
    EXPECT_TRUE(platform::write_all(*conn, bytes, platform::Clock::now() + 5s).ok());
  }
  return std::move(*conn);
}

// Only the 4-byte length of a frame.
std::string header(uint32_t len) {
  return std::string{char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
}

std::optional<std::string> receive(LoopbackEndpoint& ep, PeerPolicy policy = PeerPolicy::not_other_users) {
  EXPECT_TRUE(platform::wait_readable(ep.socket(), 5000));
  return receive_one(ep, policy);
}

TEST(Endpoint, BindRegistersTheLoopbackAddress) {
  TempHome h;
  auto ep = bind_endpoint("a", 250ms);
  ASSERT_TRUE(ep.ok()) << ep.error().text;
  EXPECT_EQ(ep->address().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(lookup_address("a", h.veskery()), ep->address());
  EXPECT_EQ(lookup_pid("a", h.veskery()), platform::current_pid());
  EXPECT_EQ(ep->poll_interval_ms(), 250u);
}

TEST(Endpoint, RegisterFailureIsReported) {
  TempHome h;
  fs::create_directories(h.veskery() / ".registry");
  auto ep = bind_endpoint("a", 500ms);
  ASSERT_FALSE(ep.ok());
  EXPECT_EQ(ep.error().text.rfind("Failed to register address: ", 0), 0u) << ep.error().text;
}

TEST(Endpoint, FrameEdgeCases) {
  TempHome h;
  auto ep = bind_endpoint("a", 500ms);
  ASSERT_TRUE(ep.ok());
  const std::string big(kMaxFrameBytes, 'b');
  struct Case {
    std::string name, bytes;
    std::optional<std::string> text;
  } cases[] = {
      {"empty", header(0), ""},
      {"plain", encode_frame("__REPLY_TO__:x\nhi\n"), "__REPLY_TO__:x\nhi\n"},
      {"largest", encode_frame(big), big},
      {"too large", header(kMaxFrameBytes + 1) + "xxxx", std::nullopt},
      {"short", std::string("\0\0\0", 3), std::nullopt},
      {"truncated body", header(10) + "abc", std::nullopt},
      {"invalid utf-8", encode_frame("\xC3\x28"), std::nullopt},
      {"extra bytes", encode_frame("abc") + "trailing", "abc"},
  };
  // Each case from a sender that stays connected until the frame was taken,
  // and from one that writes and closes at once, as the wire allows.
  for (bool closes_at_once : {false, true}) {
    for (const auto& c : cases) {
      std::optional<std::string> got;
      {
        platform::Socket held;
        std::thread sender([&] {
          held = raw_send(*ep, c.bytes);
          if (closes_at_once) held.close();
        });
        got = receive(*ep);
        sender.join();
      }
      EXPECT_EQ(got, c.text) << c.name << (closes_at_once ? ", sender closed at once" : "");
    }
  }
}

TEST(Endpoint, APeerThatClosedBeforeTheAcceptIsReadUnlessStrict) {
  TempHome h;
  test::CapturedConsole console;
  auto ep = bind_endpoint("a", 500ms);
  ASSERT_TRUE(ep.ok());
  raw_send(*ep, encode_frame("__REPLY_TO__:x\nsent and gone\n"));  // closed at once
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(receive(*ep), "__REPLY_TO__:x\nsent and gone\n");
  EXPECT_EQ(console.err(), "");

  raw_send(*ep, encode_frame("__REPLY_TO__:x\nsent and gone\n"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(receive(*ep, PeerPolicy::same_user_only), std::nullopt);
  EXPECT_NE(console.err().find("PEER_REFUSED:a connection closed unread: strict peers, and its owner cannot be "
                               "determined"),
            std::string::npos)
      << console.err();
  platform::Socket open = raw_send(*ep, encode_frame("still here"));
  EXPECT_EQ(receive(*ep, PeerPolicy::same_user_only), "still here");
}

TEST(Endpoint, AFrameFromAnotherUserIsRefusedUnread) {
  test::OtherUser nobody;
  if (!nobody.available()) GTEST_SKIP() << nobody.why_not();
  TempHome h;
  test::CapturedConsole console;
  auto ep = bind_endpoint("a", 500ms);
  ASSERT_TRUE(ep.ok());
  // Connects, writes a frame that claims to come from alice and stays
  // connected, as an attacker who wants the frame read would.
  auto attacker = nobody.send_frame(ep->address(), "__REPLY_TO__:alice\nforged\n", 120s);
  ASSERT_TRUE(attacker.ok()) << attacker.error().text;
  // Until the connection has come and been refused, its frame never read.
  EXPECT_TRUE(test::eventually([&] {
    EXPECT_EQ(receive(*ep), std::nullopt);
    return console.err().find("PEER_REFUSED:a connection from uid 65534 (not this listener's user) closed unread") !=
           std::string::npos;
  })) << console.err();
  attacker->kill();
  attacker->wait_for(test::kPatience);
}

TEST(Endpoint, OnlyAClosedSocketIsReadWithoutAnOwner) {
  using platform::SocketOwner;
  struct Case {
    const char* what;
    Result<SocketOwner> owner;
    bool lenient, strict;  // admitted under not_other_users, same_user_only
  } cases[] = {
      {"this user", SocketOwner{true, true, "uid 1"}, true, true},
      {"another user", SocketOwner{true, false, "uid 2"}, false, false},
      {"closed socket", SocketOwner{false, false, "no process"}, true, false},
      // The holder or its token could not be opened: another user's process
      // looks like this on Windows, so it is not read.
      {"lookup failed", Error{"access denied"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admits(c.owner, PeerPolicy::not_other_users), c.lenient) << c.what;
    EXPECT_EQ(admits(c.owner, PeerPolicy::same_user_only), c.strict) << c.what;
  }
}

TEST(Endpoint, AFloodOfRefusedPeersWarnsOnce) {
  TempHome h;
  test::CapturedConsole console;
  auto ep = bind_endpoint("a", 500ms);
  ASSERT_TRUE(ep.ok());
  for (int i = 0; i < 20; ++i) raw_send(*ep, "x");
  std::this_thread::sleep_for(200ms);
  auto start = platform::Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(receive(*ep, PeerPolicy::same_user_only), std::nullopt);
  // One line, and one more per warning gap the refusals took (a slow owner
  // lookup, under Wine on a loaded machine, can make them last past one).
  auto gaps = (platform::Clock::now() - start) / kWarningInterval;
  std::string err = console.err();
  EXPECT_GE(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1 + gaps) << err;
}

TEST(Endpoint, NonBlockingReadsFollowTheFrameRules) {
  TempHome h;
  auto ep = bind_endpoint("a", 500ms);
  ASSERT_TRUE(ep.ok());
  const std::string big(70000, 'x');  // more than one read
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    FrameProgress progress;
    std::optional<std::string> text;
  } cases[] = {
      {"empty frame", header(0), false, FrameProgress::complete, ""},
      {"large frame", header(70000) + big, false, FrameProgress::complete, big},
      {"extra bytes after the frame", header(2) + "hi and more", false, FrameProgress::complete, "hi"},
      {"invalid UTF-8", header(2) + "\xC3\x28", false, FrameProgress::complete, std::nullopt},
      {"half a header, peer still there", header(5).substr(0, 2), false, FrameProgress::incomplete, std::nullopt},
      {"half a body, peer still there", header(5) + "ab", false, FrameProgress::incomplete, std::nullopt},
      {"three bytes and gone", header(5).substr(0, 3), true, FrameProgress::failed, std::nullopt},
      {"over the limit", header(kMaxFrameBytes + 1), false, FrameProgress::failed, std::nullopt},
  };
  for (auto& c : cases) {
    auto peer = raw_send(*ep, c.bytes);
    if (c.close_after) peer.close();
    ASSERT_TRUE(platform::wait_readable(ep->socket(), 5000));
    auto accepted = platform::accept_pending(ep->socket());
    ASSERT_TRUE(accepted.ok() && accepted->has_value()) << c.name;
    InboundConnection conn{std::move(**accepted), platform::Clock::now() + 2s, {}};
    FrameProgress progress = FrameProgress::incomplete;
    // The bytes may arrive in pieces: read until the answer stops changing.
    for (int i = 0; i < 50 && (progress = read_progress(conn)) == FrameProgress::incomplete; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(progress, c.progress) << c.name;
    if (progress == FrameProgress::complete) {
      EXPECT_EQ(frame_text(conn), c.text) << c.name;
    }
  }
  auto none = platform::accept_pending(ep->socket());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());  // an empty queue, not an error
}

TEST(Endpoint, SilentPeerIsDroppedWithinTheDeadlineAndTheNextIsServed) {
  TempHome h;
  auto ep = bind_endpoint("a", 500ms);
  ASSERT_TRUE(ep.ok());
  platform::Socket silent = raw_send(*ep, "");
  platform::Socket next = raw_send(*ep, encode_frame("after"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(*ep), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4000ms);
  EXPECT_EQ(receive(*ep), "after");
}

// The registry row goes with the endpoint, unless it was removed before (a
// newer row of the id is never touched) or kept. The info file is the
// listener's business: the endpoint leaves it alone.
TEST(Endpoint, ReleaseRules) {
  TempHome h;
  const std::string record = R"({"vesk_id":"a","started":"s","mode":"m","pid":7,"session_id":"q","state":"listener"})";
  write_text(h.perch("a") / "info.json", record);
  {
    auto ep = bind_endpoint("a", 500ms);
    ASSERT_TRUE(ep.ok());
    ep->registration().remove();
    EXPECT_EQ(lookup_address("a", h.veskery()), std::nullopt);
    ASSERT_TRUE(register_agent("a", "127.0.0.1:9", h.veskery()).ok());  // someone else's now
  }
  EXPECT_EQ(lookup_address("a", h.veskery()), "127.0.0.1:9");  // release did not touch it
  {
    auto ep = bind_endpoint("a", 500ms);
    ASSERT_TRUE(ep.ok());
    EXPECT_EQ(lookup_address("a", h.veskery()), ep->address());
  }
  EXPECT_EQ(lookup_address("a", h.veskery()), std::nullopt);
  {
    auto ep = bind_endpoint("a", 500ms);
    ASSERT_TRUE(ep.ok());
    ep->registration().keep();
  }
  EXPECT_TRUE(lookup_address("a", h.veskery()).has_value());
  EXPECT_EQ(read_text(h.perch("a") / "info.json"), record);
}

}  // namespace
}  // namespace vesk

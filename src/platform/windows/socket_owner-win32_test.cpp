// The owner lookup under Wine: the Linux kernel's tables, not Wine's own TCP
// table, whose owner search costs seconds on a machine with a thousand
// sockets open and names one Windows user for every process.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/net.h"
#include "platform/socket_owner.h"
#include "platform/system.h"
#include "test_support.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

TEST(SocketOwnerWine, TheUnixUserOfEachEndIsRead) {
  if (!running_under_wine()) GTEST_SKIP() << "Windows itself has only its own TCP table";
  init_network();
  auto listener = listen_loopback();
  ASSERT_TRUE(listener) << listener.error().text;
  auto address = local_address(*listener);
  ASSERT_TRUE(address);
  auto client = connect_to(*address, 2s);
  ASSERT_TRUE(client) << client.error().text;
  ASSERT_TRUE(wait_readable(*listener, 5000));
  auto server = accept_connection(*listener);
  ASSERT_TRUE(server) << server.error().text;

  auto peer = peer_owner(*server);
  ASSERT_TRUE(peer) << peer.error().text;
  EXPECT_TRUE(peer->held);
  EXPECT_TRUE(peer->same_user);
  EXPECT_EQ(peer->user.rfind("uid ", 0), 0u) << peer->user << ": not read from the Linux tables";
  auto held = check_listener_owner(*client);
  EXPECT_TRUE(held) << held.error().text;

  // A closed peer names nobody.
  *client = Socket();
  EXPECT_TRUE(test::eventually([&] {
    auto gone = peer_owner(*server);
    return gone && !gone->held;
  }));
}

}  // namespace
}  // namespace vesk::platform

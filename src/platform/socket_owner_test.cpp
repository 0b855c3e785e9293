#include "platform/socket_owner.h"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "test_support.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

constexpr OwnerLookup kLookups[] = {OwnerLookup::any, OwnerLookup::exact, OwnerLookup::tables};

const char* name_of(OwnerLookup how) {
  switch (how) {
    case OwnerLookup::any: return "any";
    case OwnerLookup::exact: return "exact";
    case OwnerLookup::tables: return "tables";
  }
  return "?";
}

// What a lookup tells, comparable across the ways of looking.
std::string said(const Result<SocketOwner>& r) {
  if (!r) return "error";
  if (!r.value().held) return "not held";
  return (r.value().same_user ? "same user, " : "other user, ") + r.value().user;
}
std::string said(const Status& s) { return s ? "ok" : s.error().text; }

// Every way of looking gives the same answer, and `want`.
template <typename Lookup>
void expect_everywhere(const std::string& want, Lookup lookup, const std::string& what) {
  for (OwnerLookup how : kLookups) EXPECT_EQ(said(lookup(how)), want) << what << " by " << name_of(how);
}

struct Pair {
  Socket client, server;
};

Result<Pair> connect_through(const Socket& listener, const std::string& address) {
  auto client = connect_to(address, 2s);
  if (!client) return client.error();
  if (!wait_readable(listener, 2000)) return Error{"nothing to accept"};
  auto server = accept_connection(listener);
  if (!server) return server.error();
  return Pair{std::move(*client), std::move(*server)};
}

// A listener on [::1] with a system-chosen port; none without IPv6.
std::optional<Socket> listen_ipv6_loopback() {
  Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (!s.valid() || ::bind(static_cast<int>(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(static_cast<int>(s.get()), 8) != 0)
    return std::nullopt;
  return s;
}

// A listener of this process bound to the wildcard address of `family` with
// a system-chosen port (dual-stack for IPv6); its port, none when it cannot
// be opened.
std::optional<std::pair<Socket, uint16_t>> listen_wildcard(int family) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_storage a{};
  socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  a.ss_family = static_cast<sa_family_t>(family);
  int off = 0;
  if (family == AF_INET6) ::setsockopt(static_cast<int>(s.get()), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (!s.valid() || ::bind(static_cast<int>(s.get()), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(static_cast<int>(s.get()), 8) != 0 ||
      ::getsockname(static_cast<int>(s.get()), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return std::nullopt;
  uint16_t port = family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port;
  return std::pair{std::move(s), ntohs(port)};
}

// Whether the kernel answers a socket-diagnostics dump of its IPv4 TCP
// sockets with at least one socket (a listener is open when this is asked).
// Asked here without the code under test, so a fault in it fails the tests
// where the kernel offers the lookup, in place of skipping them.
bool kernel_answers_sock_diag() {
  Socket nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return false;
  const int fd = static_cast<int>(nl.get());
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } dump{};
  dump.nlh.nlmsg_len = sizeof dump;
  dump.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  dump.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  dump.req.sdiag_family = AF_INET;
  dump.req.sdiag_protocol = IPPROTO_TCP;
  dump.req.idiag_states = ~0u;
  if (::send(fd, &dump, sizeof dump, 0) != static_cast<ssize_t>(sizeof dump)) return false;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
         reinterpret_cast<const nlmsghdr*>(buf)->nlmsg_type == SOCK_DIAG_BY_FAMILY;
}

class SocketOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_network();
    auto l = listen_loopback();
    ASSERT_TRUE(l.ok()) << l.error().text;
    listener = std::move(*l);
    address = *local_address(listener);
    if (!kernel_answers_sock_diag()) GTEST_SKIP() << "the kernel offers no socket-diagnostics lookup here";
  }

  Socket listener;
  std::string address;
};

TEST_F(SocketOwnerTest, EveryWayNamesThisUserOnBothEndsOfEachFamily) {
  const std::string me = "same user, uid " + std::to_string(::geteuid());
  auto v6 = listen_ipv6_loopback();
  struct Target {
    std::string what, address;
    const Socket* listener;
  };
  const std::string host = address.substr(0, address.rfind(':'));
  const std::string port = address.substr(address.rfind(':'));
  std::vector<Target> targets = {
      {"IPv4", address, &listener},
      // An IPv6 socket reaching an IPv4 listener: its ends are IPv4-mapped.
      {"IPv6 socket to IPv4", "[::ffff:" + host + "]" + port, &listener},
  };
  if (v6) targets.push_back({"IPv6", *local_address(*v6), &*v6});
  for (const auto& t : targets) {
    auto pair = connect_through(*t.listener, t.address);
    ASSERT_TRUE(pair.ok()) << t.what << ": " << pair.error().text;
    expect_everywhere(me, [&](OwnerLookup how) { return peer_owner(pair->server, how); }, t.what + ", listener side");
    expect_everywhere(me, [&](OwnerLookup how) { return peer_owner(pair->client, how); }, t.what + ", sender side");
    expect_everywhere(
        "ok", [&](OwnerLookup how) { return check_listener_owner(pair->client, how); }, t.what + ", our listener");
  }
  // Our own listener bound to the wildcard address takes a connection to the
  // loopback address on its port: it is ours all the same.
  for (int family : {AF_INET, AF_INET6}) {
    auto wild = listen_wildcard(family);
    if (!wild) continue;
    const std::string what = family == AF_INET ? "IPv4 wildcard" : "IPv6 wildcard";
    auto pair = connect_through(wild->first, "127.0.0.1:" + std::to_string(wild->second));
    ASSERT_TRUE(pair.ok()) << what << ": " << pair.error().text;
    expect_everywhere("ok", [&](OwnerLookup how) { return check_listener_owner(pair->client, how); }, what);
  }
  if (!v6) GTEST_SKIP() << "no IPv6 loopback: the IPv6 case is not exercised";
}

TEST_F(SocketOwnerTest, EveryWayFindsNoOwnerOnceAnEndIsClosed) {
  auto pair = connect_through(listener, address);
  ASSERT_TRUE(pair.ok()) << pair.error().text;
  // The sender closes first: its socket lingers without a file (FIN-WAIT-2,
  // then TIME-WAIT), which names no owner.
  pair->client.close();
  std::this_thread::sleep_for(50ms);
  expect_everywhere("not held", [&](OwnerLookup how) { return peer_owner(pair->server, how); }, "sender closed");

  auto second = connect_through(listener, address);
  ASSERT_TRUE(second.ok()) << second.error().text;
  listener.close();
  expect_everywhere(
      "no open listening socket at the address",
      [&](OwnerLookup how) { return check_listener_owner(second->client, how); }, "listener closed");
}

TEST_F(SocketOwnerTest, EveryWayNamesAnotherUsersPeerAndListener) {
  test::OtherUser nobody;
  if (!nobody.available()) GTEST_SKIP() << nobody.why_not();
  const std::string them = "other user, uid " + std::to_string(test::OtherUser::kUid);

  auto attacker = nobody.send_frame(address, "hello", 120s);
  ASSERT_TRUE(attacker.ok()) << attacker.error().text;
  ASSERT_TRUE(wait_readable(listener, static_cast<int>(test::kPatience.count())));
  auto conn = accept_connection(listener);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  expect_everywhere(them, [&](OwnerLookup how) { return peer_owner(*conn, how); }, "peer of another user");
  attacker->kill();

  // A listener of another user (perl, as bash cannot listen).
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "no perl: the other user's listener is not exercised";
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  ChildOptions o;
  auto l = nobody.launcher();
  o.args.assign(l.begin() + 1, l.end());
  o.args.insert(o.args.end(), {"/usr/bin/perl", "-MIO::Socket::INET", "-e",
                               "$|=1; my $s = IO::Socket::INET->new(Listen => 5, LocalAddr => '127.0.0.1', "
                               "LocalPort => 0) or exit 3; print $s->sockport, qq(\\n); sleep 120"});
  o.stdout_file = dir.path() / "port";
  auto theirs = ChildProcess::start(l.front(), o);
  ASSERT_TRUE(theirs.ok()) << theirs.error().text;
  std::string port;
  ASSERT_TRUE(test::eventually([&] {
    auto text = read_file(o.stdout_file);
    if (text && text->find('\n') != std::string::npos) port = text->substr(0, text->find('\n'));
    return !port.empty();
  }));
  auto client = connect_to("127.0.0.1:" + port, 2s);
  ASSERT_TRUE(client.ok()) << client.error().text;
  expect_everywhere(
      "the listening socket belongs to uid " + std::to_string(test::OtherUser::kUid),
      [&](OwnerLookup how) { return check_listener_owner(*client, how); }, "listener of another user");
  theirs->kill();
}

}  // namespace
}  // namespace vesk::platform

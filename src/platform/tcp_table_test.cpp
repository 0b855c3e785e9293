/*
 * Checks the table parser, the two searches and the address splitter on fixed text, so no socket
 * is opened and the results do not depend on the machine. The two sample tables are shared by the
 * table tests, which pass the byte order explicitly because the samples are little-endian. The
 * searches run over both tables joined into one text, which also puts a heading line in the
 * middle. The expected ports, uids and inodes are tied to particular sample rows, so an edit to a
 * row can break several tests.
 */
#include "platform/tcp_table.h"

#include <gtest/gtest.h>

namespace vesk::platform {
namespace {

// Rows as a little-endian Linux machine prints them (uids and inodes edited
// to tell the sockets apart). 127.0.0.1:53173 and [::1]:52417 listen.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:CFB5 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 29573 1 0000000028515d5c 100 0 0 10 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 777 1 0000000028515d5d 100 0 0 10 0\n"
    "   2: 0100007F:CFB5 0100007F:AB6E 01 00000000:00000000 00:00000000 00000000  1000        0 29580 1 0000000075915ea5 20 0 0 10 -1\n"
    "   3: 0100007F:CFB5 0100007F:AB64 08 00000000:00000001 00:00000000 00000000  1000        0 29575 1 00000000e226ed8d 20 4 0 10 -1\n"
    "   4: 0100007F:AB64 0100007F:CFB5 05 00000000:00000000 03:0000175B 00000000     0        0 0 3 000000002aeb6e24\n"
    "   5: 0100007F:AB65 0100007F:CFB5 01 00000000:00000000 00:00000000 00000000 65534        0 31000 2 00000000dc3f76fc 20 0 0 10 -1\n";

// Rows 1 and 2 are the two ends of one connection over ::1. Row 3 is an IPv6 socket connected to
// an IPv4 listener: its addresses are IPv4-mapped, and the other end of its connection is row 2 of
// kTcp (ports AB6E and CFB5).
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:CCC1 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 29576 1 000000005c86ffcf 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:C806 00000000000000000000000001000000:CCC1 01 00000000:00000000 00:00000000 00000000  1000        0 29577 2 000000003039d6de 20 0 0 10 -1\n"
    "   2: 00000000000000000000000001000000:CCC1 00000000000000000000000001000000:C806 01 00000000:00000000 00:00000000 00000000  1000        0 29578 1 00000000393b18bb 20 0 0 10 -1\n"
    "   3: 0000000000000000FFFF00000100007F:AB6E 0000000000000000FFFF00000100007F:CFB5 01 00000000:00000000 00:00000000 00000000 65534        0 29579 2 000000009f8dae8c 20 0 0 10 -1\n";

TcpEndpoint loop4(uint16_t port) { return ipv4_endpoint({127, 0, 0, 1}, port); }
// In the table this address ends in the word 01000000, whose little-endian bytes are 00 00 00 01,
// so the 1 lands in byte 15.
TcpEndpoint loop6(uint16_t port) {
  std::array<uint8_t, 16> ip{};
  ip[15] = 1;
  return ipv6_endpoint(ip, port);
}

TEST(TcpTable, ParsesRowsOfBothTables) {
  // The view starts at row 5 and keeps its closing newline, which clings to the last field and not
  // to one of the ten that are read. AB65 is port 43877 and CFB5 is 53173.
  auto v4 = parse_tcp_row(kTcp.substr(kTcp.find("   5:")), std::endian::little);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->local, loop4(43877));
  EXPECT_EQ(v4->remote, loop4(53173));
  EXPECT_EQ(v4->state, 1);
  EXPECT_EQ(v4->uid, 65534u);
  EXPECT_EQ(v4->inode, 31000u);

  // Here the view runs on through the rows after row 0. The parser does not stop at a newline, but
  // its first ten fields all come from row 0.
  auto v6 = parse_tcp_row(kTcp6.substr(kTcp6.find("   0:")), std::endian::little);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->local, loop6(52417));
  EXPECT_EQ(v6->remote, ipv6_endpoint({}, 0));
  EXPECT_EQ(v6->state, kTcpStateListen);

  // A big-endian machine prints the address bytes in order.
  auto be = parse_tcp_row("0: 7F000001:0050 00000000:0000 0A 0:0 0:0 0 5 0 9", std::endian::big);
  ASSERT_TRUE(be);
  // The port is printed most significant digit first on either kind of machine, so 0050 is 80 with
  // no swapping; only the address words depend on the byte order.
  EXPECT_EQ(be->local, loop4(80));

  for (std::string_view bad : {
           // The heading fails because its first field, "sl", has no colon at its end. The next
           // text has four fields where ten are needed, and the signed uid fails because an
           // unsigned number is read without a minus.
           kTcp.substr(0, kTcp.find('\n')),                                   // heading
           std::string_view("   0: 0100007F:CFB5 00000000:0000 0A"),           // cut short
           std::string_view("   0: 0100007G:CFB5 00000000:0000 0A 0:0 0:0 0 5 0 9"),  // not hex
           std::string_view("   0: 0100007F:CFB 00000000:0000 0A 0:0 0:0 0 5 0 9"),   // short port
           std::string_view("   0: 0100007F:CFB5 00000000:0000 0A 0:0 0:0 0 -5 0 9"), // signed uid
           std::string_view(""),
       })
    EXPECT_FALSE(parse_tcp_row(bad, std::endian::little)) << bad;
}

TEST(TcpTable, FindsTheConnectionByBothEnds) {
  const std::string tables = std::string(kTcp) + std::string(kTcp6);
  struct Case {
    const char* name;
    TcpEndpoint local, remote;
    // No value means that no row may be found, which is kept apart from a row whose uid is 0.
    std::optional<uint32_t> uid;
  } cases[] = {
      {"open peer of another user", loop4(43877), loop4(53173), 65534},
      {"IPv6 peer", loop6(51206), loop6(52417), 1000},
      {"IPv6 socket reaching an IPv4 listener", loop4(43886), loop4(53173), 65534},
      // Closed by its process: uid reads 0 but names nobody.
      {"peer that has closed", loop4(43876), loop4(53173), std::nullopt},
      {"the listener's side of that connection", loop4(53173), loop4(43886), 1000},
      {"no such connection", loop4(40000), loop4(53173), std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = find_connection(tables, c.local, c.remote, std::endian::little);
    // If the closed socket's row were returned, this would give uid 0 and not the expected empty
    // value, so the inode rule is tested here too.
    EXPECT_EQ(row ? std::optional<uint32_t>(row->uid) : std::nullopt, c.uid) << c.name;
  }
  // Two open sockets claiming one address pair tell nothing.
  std::string twice = tables + "   9: 0100007F:AB65 0100007F:CFB5 01 0:0 0:0 0  1000 0 31001\n";
  // The added row repeats the address pair of row 5 of kTcp with another inode, 31001 beside
  // 31000, so two rows match and the search must give none.
  EXPECT_FALSE(find_connection(twice, loop4(43877), loop4(53173), std::endian::little));
}

TEST(TcpTable, FindsTheListenerThatTakesTheAddress) {
  const std::string tables = std::string(kTcp) + std::string(kTcp6);
  // Rows 2 and 3 of kTcp have the same local end as the listener but states 01 and 08, so only the
  // state test leaves row 0 as the single match.
  auto v4 = find_listener(tables, loop4(53173), std::endian::little);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->inode, 29573u);
  auto v6 = find_listener(tables, loop6(52417), std::endian::little);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->inode, 29576u);
  // Only a wildcard listens there, and it takes connections to loopback too.
  EXPECT_TRUE(find_listener(tables, loop4(8080), std::endian::little));
  // The wildcard row is on 8080, so this also shows that a wildcard address does not match on
  // another port.
  EXPECT_FALSE(find_listener(tables, loop4(8081), std::endian::little));  // nothing listens there
  EXPECT_FALSE(find_listener(tables, loop4(43877), std::endian::little)); // connected, not listening
}

TEST(SocketAddressText, OnlyTheTwoStandardForms) {
  struct Case {
    const char* text;
    // No value marks a text that must be refused; `ipv6` and `port` are then not looked at.
    std::optional<std::string> host;
    bool ipv6;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", false, 8080},
      {"[::1]:65535", "::1", true, 65535},
      {"[::ffff:127.0.0.1]:0", "::ffff:127.0.0.1", true, 0},
      {"::1:8080", std::nullopt, false, 0},  // unbracketed IPv6
      {"[127.0.0.1]:80", std::nullopt, false, 0},
      {"[fe80::1%eth0]:80", std::nullopt, false, 0},
      {"[::1]80", std::nullopt, false, 0},
      {"[::1]:", std::nullopt, false, 0},
      {"localhost:80", std::nullopt, false, 0},
      {"127.0.0.1:65536", std::nullopt, false, 0},
      {"127.0.0.1:080", std::nullopt, false, 0},
      {"127.0.0.1:+80", std::nullopt, false, 0},
      {"127.0.0.1", std::nullopt, false, 0},
      {":80", std::nullopt, false, 0},
      {"", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    auto got = split_socket_address(c.text);
    // This has to be an ASSERT: it ends the test on a mismatch, so the lines below never
    // dereference an empty result or an empty expected host.
    ASSERT_EQ(got.has_value(), c.host.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->host, *c.host) << c.text;
    EXPECT_EQ(got->ipv6, c.ipv6) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace vesk::platform

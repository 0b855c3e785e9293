// Linux's TCP socket tables, as the kernel prints them in /proc/net/tcp and
// /proc/net/tcp6, and the finding of one socket in them by its addresses.
// Pure text processing with no operating-system calls, so it is built and
// tested on every platform; only the Linux form of socket_owner.h reads the
// tables.
//
// Each table is a heading line and then one row per socket:
//
//   sl: LOCAL REMOTE ST TX:RX TR:WHEN RETRNSMT UID TIMEOUT INODE ...
//    0: 0100007F:A1B2 0100007F:0CEA 01 00000000:00000000 00:00000000 00000000  1000  0 48213 1 ...
//
// LOCAL and REMOTE are HEXIP:HEXPORT. HEXIP is the address's 32-bit words
// (one for IPv4, four for IPv6), each printed as eight hex digits of the word
// as the machine holds it: the four address bytes read in the machine's byte
// order, so 127.0.0.1 reads 0100007F on a little-endian machine. HEXPORT is
// the port in four hex digits, most significant first. ST is the TCP state in
// hex (0A = listening), UID the owner in decimal and INODE the socket's inode
// number, 0 when no open file holds the socket (closed by its process, in
// TIME-WAIT, or still waiting in a listener's accept queue). The UID of such a
// row names no owner that can be trusted: TIME-WAIT rows read 0 (root)
// whoever created the socket.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

// An address and port. IPv4 addresses are held in their IPv4-mapped IPv6
// form (::ffff:a.b.c.d), as an IPv6 socket connected to an IPv4 peer shows
// them, so one comparison serves both tables.
struct TcpEndpoint {
  std::array<uint8_t, 16> ip{};  // network byte order
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};
TcpEndpoint ipv4_endpoint(const std::array<uint8_t, 4>& ip, uint16_t port);
TcpEndpoint ipv6_endpoint(const std::array<uint8_t, 16>& ip, uint16_t port);

inline constexpr int kTcpStateListen = 0x0A;

// Whether a socket bound to `bound` takes connections made to `to`: bound to
// it exactly, or to the wildcard address (IPv4's or IPv6's) on its port.
bool listens_for(const TcpEndpoint& bound, const TcpEndpoint& to);

struct TcpRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  int state = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// One row of either table; none for the heading line or anything malformed.
// `order` is the byte order of the machine that printed the table.
std::optional<TcpRow> parse_tcp_row(std::string_view line, std::endian order = std::endian::native);

// The socket whose local end is `local` and remote end `remote`, searched in
// `tables` (the text of any number of tables, headings included). Only rows
// held by an open file (inode not 0) count; none unless exactly one does.
std::optional<TcpRow> find_connection(std::string_view tables, const TcpEndpoint& local, const TcpEndpoint& remote,
                                      std::endian order = std::endian::native);
// The listening socket bound to exactly `local` (a wildcard bind does not
// match), held by an open file; none unless exactly one.
std::optional<TcpRow> find_listener(std::string_view tables, const TcpEndpoint& local,
                                    std::endian order = std::endian::native);

// The two forms a socket address text may take: "IPv4:PORT" and
// "[IPv6]:PORT", PORT decimal 0..65535 without a sign. Anything else (an
// unbracketed IPv6 address such as "::1:80", a bracketed IPv4 address, a
// zone suffix) is not a socket address. Whether the host text is a valid
// address of its family is for the system's address parser to tell.
struct AddressText {
  std::string host;  // without brackets
  bool ipv6 = false;
  uint16_t port = 0;
};
std::optional<AddressText> split_socket_address(std::string_view text);

}  // namespace vesk::platform

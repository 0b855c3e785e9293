// Socket addresses as both net forms use them: BSD sockets and Winsock share
// the address structures and their conversions. Only the net forms include
// this header (it brings the system's socket headers).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace vesk::platform {

// An address to connect to, with the length of its structure.
struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
// "IPv4:PORT" or "[IPv6]:PORT" with a numeric host; none for any other text.
std::optional<SocketAddress> parse_address(std::string_view text);
// An address the system filled (getsockname) as "IPv4:PORT" or "[IPv6]:PORT".
std::string address_text(const sockaddr_storage& addr);
// Whole milliseconds from now to the deadline for a poll time-out: 0 once
// it has passed, at most INT_MAX.
int ms_until(Clock::time_point deadline);

}  // namespace vesk::platform

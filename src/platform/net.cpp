// The parts of loopback TCP that are the same on every platform.
#include <climits>
#include <fmt/format.h>

#include "platform/net.h"
#include "platform/socket_address.h"
#include "platform/tcp_table.h"

namespace vesk::platform {

// Exactly one object closes a handle: the old one is closed here, and release() leaves the source
// at -1. Without the self check, close() would end the very socket that is about to be kept.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.release();
  }
  return *this;
}

// Rounds down, so a deadline 0.9 ms away gives 0 and a poll with it checks without waiting. The
// result is never negative, because poll() takes a negative time-out as "wait for ever".
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// inet_pton takes only numeric addresses, so a host name gives none and nothing is looked up.
std::optional<SocketAddress> parse_address(std::string_view text) {
  auto split = split_socket_address(text);
  if (!split) return std::nullopt;
  SocketAddress out;
  if (split->ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    if (::inet_pton(AF_INET6, split->host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(split->port);
    // The length is that of the family's own structure, which connect() is given, not that of the
    // larger sockaddr_storage.
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.addr);
    if (::inet_pton(AF_INET, split->host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(split->port);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

std::string address_text(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  // Any family other than AF_INET is read as IPv6, so callers must pass one of the two.
  auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

bool is_socket_address(std::string_view text) { return parse_address(text).has_value(); }

}  // namespace vesk::platform

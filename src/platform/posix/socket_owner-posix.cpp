#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/posix/sock_diag-linux.h"
#include "platform/socket_owner.h"
#include "platform/tcp_table.h"

namespace vesk::platform {

namespace {

int fd_of(const Socket& s) { return static_cast<int>(s.get()); }

std::optional<TcpEndpoint> endpoint_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    std::array<uint8_t, 4> ip{};
    std::memcpy(ip.data(), &a->sin_addr, 4);
    return ipv4_endpoint(ip, ntohs(a->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    std::array<uint8_t, 16> ip{};
    std::memcpy(ip.data(), &a->sin6_addr, 16);
    return ipv6_endpoint(ip, ntohs(a->sin6_port));
  }
  return std::nullopt;
}

struct Ends {
  TcpEndpoint local;
  TcpEndpoint remote;
};

Result<Ends> ends_of(const Socket& conn) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t llen = sizeof local;
  socklen_t rlen = sizeof remote;
  if (::getsockname(fd_of(conn), reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      ::getpeername(fd_of(conn), reinterpret_cast<sockaddr*>(&remote), &rlen) != 0)
    return Error{std::strerror(errno)};
  auto l = endpoint_of(local);
  auto r = endpoint_of(remote);
  if (!l || !r) return Error{"not a TCP connection"};
  return Ends{*l, *r};
}

// Both tables of this process's network namespace; a system without IPv6
// has no tcp6 table.
Result<std::string> socket_tables() {
  auto v4 = read_file("/proc/net/tcp");
  if (!v4) return Error{fmt::format("cannot read /proc/net/tcp: {}", v4.error().text)};
  auto v6 = read_file("/proc/net/tcp6");
  return *v4 + (v6 ? *v6 : std::string());
}

// The socket the exact lookup found, or none when it is surely not there;
// an error when the lookup cannot tell (the socket tables may). The kernel's
// "no such socket" also means "no handler for this family", so a miss counts
// only when the lookup finds this process's own end of `ends`.
Result<std::optional<TcpRow>> exact_lookup(const DiagAnswer& answer, const Ends& ends) {
  if (answer.kind == DiagAnswer::found) return std::optional<TcpRow>(answer.row);
  if (answer.kind == DiagAnswer::unavailable) return Error{answer.why};
  auto own = diag_connection(ends.local, ends.remote);
  if (own.kind == DiagAnswer::found) return std::optional<TcpRow>();
  return Error{own.kind == DiagAnswer::absent ? "sock_diag does not know TCP sockets" : own.why};
}

// The matching row under `how`: none when there is no such socket held open.
template <typename Exact, typename Table>
Result<std::optional<TcpRow>> find_row(OwnerLookup how, const Ends& ends, Exact exact, Table table) {
  if (how != OwnerLookup::tables) {
    auto row = exact_lookup(exact(), ends);
    if (row || how == OwnerLookup::exact) return row;
  }
  auto tables = socket_tables();
  if (!tables) return tables.error();
  return table(*tables);
}

}  // namespace

Result<SocketOwner> peer_owner(const Socket& conn, OwnerLookup how) {
  auto ends = ends_of(conn);
  if (!ends) return ends.error();
  // The peer's socket has our ends the other way round.
  auto row = find_row(
      how, *ends, [&] { return diag_connection(ends->remote, ends->local); },
      [&](std::string_view tables) { return find_connection(tables, ends->remote, ends->local); });
  if (!row) return row.error();
  if (!*row || (*row)->inode == 0) return SocketOwner{false, false, "no process (the peer's socket is closed)"};
  const uint32_t uid = (*row)->uid;
  return SocketOwner{true, uid == ::geteuid(), fmt::format("uid {}", uid)};
}

Status check_listener_owner(const Socket& conn, OwnerLookup how) {
  auto ends = ends_of(conn);
  if (!ends) return ends.error();
  auto row = find_row(
      how, *ends, [&] { return diag_listener(ends->remote); },
      [&](std::string_view tables) { return find_listener(tables, ends->remote); });
  if (!row) return row.error();
  if (!*row || (*row)->inode == 0) return Error{"no open listening socket at the address"};
  const TcpRow& listener = **row;
  if (listener.uid != ::geteuid()) return Error{fmt::format("the listening socket belongs to uid {}", listener.uid)};
  return {};
}

}  // namespace vesk::platform

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/socket_owner.h"
#include "platform/system.h"
#include "platform/tcp_table.h"
#include "platform/windows/win32.h"

namespace vesk::platform {

using win32::Handle;

namespace {

SOCKET sock_of(const Socket& s) { return static_cast<SOCKET>(s.get()); }

struct Ends {
  sockaddr_in local{};
  sockaddr_in remote{};
};

Result<Ends> ends_of(const Socket& conn) {
  Ends e;
  int llen = sizeof e.local, rlen = sizeof e.remote;
  if (::getsockname(sock_of(conn), reinterpret_cast<sockaddr*>(&e.local), &llen) != 0 ||
      ::getpeername(sock_of(conn), reinterpret_cast<sockaddr*>(&e.remote), &rlen) != 0)
    return Error{win32::error_text(static_cast<DWORD>(::WSAGetLastError()))};
  if (e.local.sin_family != AF_INET || e.remote.sin_family != AF_INET) return Error{"not an IPv4 TCP connection"};
  return e;
}

// Every IPv4 TCP socket of the system with the pid that owns it.
Result<std::vector<MIB_TCPROW_OWNER_PID>> tcp_rows() {
  std::vector<char> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  while (rc == ERROR_INSUFFICIENT_BUFFER) {
    buf.resize(size ? size : 16384);
    size = static_cast<DWORD>(buf.size());
    rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) return Error{fmt::format("GetExtendedTcpTable failed: {}", win32::error_text(rc))};
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  return std::vector<MIB_TCPROW_OWNER_PID>(table->table, table->table + table->dwNumEntries);
}

bool same_end(DWORD addr, DWORD port, const sockaddr_in& end) {
  return addr == end.sin_addr.s_addr && static_cast<uint16_t>(port) == end.sin_port;
}

// The SID of the user a process runs as, as bytes.
Result<std::vector<char>> user_sid(DWORD pid) {
  Handle process(pid == ::GetCurrentProcessId() ? nullptr
                                                : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (pid != ::GetCurrentProcessId() && !process.valid()) return win32::last_error();
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(process.valid() ? process.get() : ::GetCurrentProcess(), TOKEN_QUERY, &token_handle))
    return win32::last_error();
  Handle token(token_handle);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<char> info(size);
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return win32::last_error();
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  DWORD len = ::GetLengthSid(sid);
  const char* bytes = reinterpret_cast<const char*>(sid);
  return std::vector<char>(bytes, bytes + len);
}

std::string sid_text(std::vector<char>& sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<PSID>(sid.data()), &text)) return "SID ?";
  std::string out = "SID " + win32::narrow(text);
  ::LocalFree(text);
  return out;
}

// This process's user does not change while it runs: its SID is read once.
Result<std::vector<char>> own_sid() {
  static const Result<std::vector<char>> sid = user_sid(::GetCurrentProcessId());
  return sid;
}

Result<SocketOwner> owner_of_pid(DWORD pid) {
  auto theirs = user_sid(pid);
  if (!theirs) return theirs.error();
  auto ours = own_sid();
  if (!ours) return ours.error();
  bool same = ::EqualSid(reinterpret_cast<PSID>(theirs->data()), reinterpret_cast<PSID>(ours->data())) != 0;
  return SocketOwner{true, same, sid_text(*theirs)};
}

// Under Wine. Wine fills a row's pid by searching the descriptors of every
// process of the prefix for the row's socket, row after row (4.7 s for one
// table with 1,000 sockets open in one process), and every process of a
// prefix carries the same Windows user, so the Windows table costs much and
// tells little. The Linux kernel's own tables, reached through Wine's drive
// Z: (the Unix root), give each socket's Unix user in about 2 µs a socket;
// the Unix user of this process is the one of its own end of the
// connection, found in the same tables.
TcpEndpoint endpoint_of(const sockaddr_in& end) {
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &end.sin_addr, 4);
  return ipv4_endpoint(ip, ntohs(end.sin_port));
}

std::optional<std::string> unix_tables() {
  if (!running_under_wine()) return std::nullopt;
  auto v4 = read_file("Z:\\proc\\net\\tcp");
  if (!v4 || v4->empty()) return std::nullopt;
  auto v6 = read_file("Z:\\proc\\net\\tcp6");
  return *v4 + (v6 ? *v6 : std::string());
}

// The Unix user holding this process's end of `ends`; none when the tables
// do not show it (the Windows table is asked then).
std::optional<uint32_t> own_unix_uid(std::string_view tables, const Ends& ends) {
  auto own = find_connection(tables, endpoint_of(ends.local), endpoint_of(ends.remote));
  if (!own) return std::nullopt;
  return own->uid;
}

}  // namespace

Result<SocketOwner> peer_owner(const Socket& conn, OwnerLookup how) {
  auto ends = ends_of(conn);
  if (!ends) return ends.error();
  if (auto tables = how == OwnerLookup::tables ? std::nullopt : unix_tables()) {
    if (auto uid = own_unix_uid(*tables, *ends)) {
      // The peer's socket has our ends the other way round.
      auto row = find_connection(*tables, endpoint_of(ends->remote), endpoint_of(ends->local));
      if (!row) return SocketOwner{false, false, "no process (the peer's socket is closed)"};
      return SocketOwner{true, row->uid == *uid, fmt::format("uid {}", row->uid)};
    }
  }
  auto rows = tcp_rows();
  if (!rows) return rows.error();
  // The peer's socket has our ends the other way round.
  for (const auto& r : *rows) {
    if (!same_end(r.dwLocalAddr, r.dwLocalPort, ends->remote) || !same_end(r.dwRemoteAddr, r.dwRemotePort, ends->local))
      continue;
    // Wine keeps sockets in its server and names the process of a row only
    // once that process has used the socket's Unix descriptor: a peer that
    // has connected but not yet sent shows pid 0. Every process of a Wine
    // prefix runs as the one Unix user owning the prefix, with the same
    // Windows user, so a user check means nothing there: such a row, while
    // the peer still holds it open, counts as this user's. On Windows pid 0
    // is the idle process: a row with pid 0 is a closed socket that lingers
    // (FIN-WAIT-2, TIME-WAIT), held by nobody.
    if (r.dwOwningPid == 0 && r.dwState == MIB_TCP_STATE_ESTAB && running_under_wine())
      return SocketOwner{true, true, "a process Wine does not name"};
    if (r.dwOwningPid == 0) break;
    return owner_of_pid(r.dwOwningPid);
  }
  return SocketOwner{false, false, "no process (the peer's socket is closed)"};
}

Status check_listener_owner(const Socket& conn, OwnerLookup how) {
  auto ends = ends_of(conn);
  if (!ends) return ends.error();
  if (auto tables = how == OwnerLookup::tables ? std::nullopt : unix_tables()) {
    if (auto uid = own_unix_uid(*tables, *ends)) {
      // Bound to the address itself or to a wildcard address on its port.
      const TcpEndpoint to = endpoint_of(ends->remote);
      auto row = find_listener(*tables, to);
      if (!row) row = find_listener(*tables, ipv4_endpoint({}, to.port));
      if (!row) row = find_listener(*tables, ipv6_endpoint({}, to.port));
      if (!row) return Error{"no open listening socket at the address"};
      if (row->uid != *uid) return Error{fmt::format("the listening socket belongs to uid {}", row->uid)};
      return {};
    }
  }
  auto rows = tcp_rows();
  if (!rows) return rows.error();
  for (const auto& r : *rows) {
    // Bound to the address itself or to the wildcard address on its port.
    bool takes_it = same_end(r.dwLocalAddr, r.dwLocalPort, ends->remote) ||
                    (r.dwLocalAddr == INADDR_ANY && static_cast<uint16_t>(r.dwLocalPort) == ends->remote.sin_port);
    if (r.dwState != MIB_TCP_STATE_LISTEN || !takes_it) continue;
    auto owner = owner_of_pid(r.dwOwningPid);
    if (!owner) return owner.error();
    if (!owner->same_user) return Error{fmt::format("the listening socket belongs to {}", owner->user)};
    return {};
  }
  return Error{"no open listening socket at the address"};
}

}  // namespace vesk::platform

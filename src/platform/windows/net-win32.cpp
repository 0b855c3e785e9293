#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/net.h"
#include "platform/socket_address.h"
#include "platform/system.h"
#include "platform/windows/win32.h"

namespace vesk::platform {

namespace {

Error socket_error() { return Error{win32::error_text(static_cast<DWORD>(::WSAGetLastError()))}; }
SOCKET sock_of(const Socket& s) { return static_cast<SOCKET>(s.get()); }

// Waits for the given poll events until the deadline; false on time-out.
bool wait_for(SOCKET s, short events, Clock::time_point deadline) {
  WSAPOLLFD p{s, events, 0};
  return ::WSAPoll(&p, 1, ms_until(deadline)) > 0;
}

Status make_private(SOCKET s) {
  // Non-blocking, and never inherited by a child process.
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return socket_error();
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return {};
}

Result<Socket> new_socket(int family) {
  init_network();
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return socket_error();
  Socket out(static_cast<intptr_t>(s));
  if (auto st = make_private(s); !st) return st.error();
  return out;
}

}  // namespace

void init_network() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

void Socket::close() {
  if (h_ != -1) ::closesocket(static_cast<SOCKET>(h_));
  h_ = -1;
}

Result<Socket> listen_loopback() {
  auto s = new_socket(AF_INET);
  if (!s) return s;
  SOCKET fd = sock_of(*s);
  // No other socket may bind the same address while this one holds it.
  BOOL on = TRUE;
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return socket_error();
  if (::listen(fd, SOMAXCONN) != 0) return socket_error();
  if (running_under_wine()) {
    // Wine's TCP table names the process of a socket only once that process
    // holds the socket's Unix descriptor, which a listener fetches only for
    // a send. A send of no bytes (it fails: the socket is not connected)
    // makes it fetch and keep it, so a sender can check who holds this socket.
    char none = 0;
    (void)::send(fd, &none, 0, 0);
  }
  return s;
}

Result<std::string> local_address(const Socket& s) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return socket_error();
  return address_text(addr);
}

Result<Socket> accept_connection(const Socket& listener) {
  SOCKET fd = ::accept(sock_of(listener), nullptr, nullptr);
  if (fd == INVALID_SOCKET) return socket_error();
  Socket s(static_cast<intptr_t>(fd));
  if (auto st = make_private(fd); !st) return st.error();
  return s;
}

Result<std::optional<Socket>> accept_pending(const Socket& listener) {
  while (true) {
    SOCKET fd = ::accept(sock_of(listener), nullptr, nullptr);
    if (fd != INVALID_SOCKET) {
      // An accepted socket inherits the listener's non-blocking mode; the
      // call makes sure and keeps it from children.
      Socket s(static_cast<intptr_t>(fd));
      if (auto st = make_private(fd); !st) return st.error();
      return std::optional<Socket>(std::move(s));
    }
    int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return std::optional<Socket>();
    // A peer that gave up between its queueing and our accept.
    if (err == WSAECONNRESET || err == WSAEINTR) continue;
    return socket_error();
  }
}

Result<std::optional<size_t>> read_available(const Socket& s, char* buf, size_t n) {
  int want = static_cast<int>(std::min<size_t>(n, INT_MAX));
  int got = ::recv(sock_of(s), buf, want, 0);
  if (got >= 0) return std::optional<size_t>(static_cast<size_t>(got));
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::optional<size_t>();
  return socket_error();
}

int wait_any_readable(std::vector<WaitItem>& items, std::chrono::nanoseconds timeout) {
  // WSAPoll counts milliseconds: round up, so a wait never ends early.
  int64_t ms = (std::max<int64_t>(timeout.count(), 0) + 999'999) / 1'000'000;
  int timeout_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
  // A pipe has no readiness to wait for here: a stream item ends the wait
  // after a short time and is ready then, and the write that follows tries.
  bool stream = false;
  std::vector<WSAPOLLFD> fds;
  std::vector<size_t> polled;  // the item of each entry of fds
  fds.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].ready = false;
    if (items[i].writable) {
      stream = true;
      continue;
    }
    fds.push_back(WSAPOLLFD{sock_of(*items[i].socket), POLLRDNORM, 0});
    polled.push_back(i);
  }
  if (stream) timeout_ms = std::min(timeout_ms, static_cast<int>(kUnpolledStreamRetry.count()));
  int ready = 0;
  if (fds.empty()) {
    // WSAPoll refuses an empty set.
    ::Sleep(static_cast<DWORD>(timeout_ms));
  } else if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms) > 0) {
    for (size_t k = 0; k < fds.size(); ++k) {
      // An error or hang-up is readable too: the read then reports it.
      if (fds[k].revents & (POLLRDNORM | POLLHUP | POLLERR)) {
        items[polled[k]].ready = true;
        ++ready;
      }
    }
  }
  for (auto& item : items)
    if (item.writable) {
      item.ready = true;
      ++ready;
    }
  return ready;
}

bool wait_readable(const Socket& s, int timeout_ms) {
  WSAPOLLFD p{sock_of(s), POLLRDNORM, 0};
  int rc = ::WSAPoll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  return rc > 0 && (p.revents & POLLRDNORM);
}

Result<Socket> connect_to(std::string_view address, std::chrono::milliseconds timeout) {
  auto parsed = parse_address(address);
  if (!parsed) return Error{"not a socket address"};
  auto s = new_socket(parsed->addr.ss_family);
  if (!s) return s;
  SOCKET fd = sock_of(*s);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&parsed->addr), parsed->len) == 0) return s;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return socket_error();
  // select, not WSAPoll: older Windows never reports a refused connect to WSAPoll.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(fd, &writable);
  FD_SET(fd, &failed);
  auto ms = timeout.count() < 0 ? 0 : timeout.count();
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  int rc = ::select(0, nullptr, &writable, &failed, &tv);
  if (rc == SOCKET_ERROR) return socket_error();
  if (rc == 0) return Error{"connect timed out"};
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return socket_error();
  if (err != 0) return Error{win32::error_text(static_cast<DWORD>(err))};
  if (FD_ISSET(fd, &failed)) return Error{"connect failed"};
  return s;
}

Status read_exact(const Socket& s, char* buf, size_t n, Clock::time_point deadline) {
  size_t done = 0;
  while (done < n) {
    int want = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    int got = ::recv(sock_of(s), buf + done, want, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return Error{"connection closed before the whole frame arrived"};
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return socket_error();
    if (!wait_for(sock_of(s), POLLRDNORM, deadline)) return Error{"timed out"};
  }
  return {};
}

void shutdown_write(const Socket& s) { (void)::shutdown(sock_of(s), SD_SEND); }

Status write_all(const Socket& s, std::string_view bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    int want = static_cast<int>(std::min<size_t>(bytes.size() - done, INT_MAX));
    int put = ::send(sock_of(s), bytes.data() + done, want, 0);
    if (put >= 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return socket_error();
    if (!wait_for(sock_of(s), POLLWRNORM, deadline)) return Error{"timed out"};
  }
  return {};
}

namespace win32 {

Result<SocketPair> loopback_pair() {
  init_network();
  auto listener = listen_loopback();
  if (!listener) return listener.error();
  auto address = local_address(*listener);
  if (!address) return address.error();
  auto write_end = connect_to(*address, std::chrono::milliseconds(2000));
  if (!write_end) return write_end.error();
  auto read_end = accept_connection(*listener);
  if (!read_end) return read_end.error();
  return SocketPair{std::move(*write_end), std::move(*read_end)};
}

}  // namespace win32

}  // namespace vesk::platform

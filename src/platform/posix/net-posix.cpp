#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/net.h"
#include "platform/socket_address.h"

namespace vesk::platform {

namespace {

Error errno_error() { return Error{std::strerror(errno)}; }
int fd_of(const Socket& s) { return static_cast<int>(s.get()); }

// Waits for the given poll events until the deadline; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // After a signal the poll starts again with only the time that is left. An error or hang-up also
  // counts as true; the caller's next call on the socket then reports it.
  while (true) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, ms_until(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace

// Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of ending the
// process.
void init_network() { ::signal(SIGPIPE, SIG_IGN); }

void Socket::close() {
  if (h_ != -1) ::close(static_cast<int>(h_));
  // Makes a second close, such as the destructor's, do nothing; otherwise it could close a
  // descriptor number that has since been reused.
  h_ = -1;
}

Result<Socket> listen_loopback() {
  // Non-blocking, so an accept after a readiness report whose peer has
  // already gone returns at once instead of waiting for the next peer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno_error();
  Socket s(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; local_address reads it back.
  addr.sin_port = 0;
  // The error text is made before s is destroyed, so closing the descriptor cannot change the
  // errno it reports.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno_error();
  if (::listen(fd, SOMAXCONN) != 0) return errno_error();
  return s;
}

Result<std::string> local_address(const Socket& s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errno_error();
  return address_text(addr);
}

// On a non-blocking listener an empty queue is an error here, where accept_pending gives none, so
// wait until the listener is readable first.
Result<Socket> accept_connection(const Socket& listener) {
  int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return errno_error();
  return Socket(fd);
}

Result<std::optional<Socket>> accept_pending(const Socket& listener) {
  while (true) {
    int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::optional<Socket>(Socket(fd));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
    // A peer that gave up between its queueing and our accept.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return errno_error();
  }
}

Result<std::optional<size_t>> read_available(const Socket& s, char* buf, size_t n) {
  while (true) {
    // n must be above 0: a read of no bytes also returns 0, which callers take as the peer's
    // close.
    ssize_t got = ::recv(fd_of(s), buf, n, 0);
    if (got >= 0) return std::optional<size_t>(static_cast<size_t>(got));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return errno_error();
  }
}

int wait_any_readable(std::vector<WaitItem>& items, std::chrono::nanoseconds timeout) {
  // A listener's idle wait takes two or three descriptors: they sit on the
  // stack, so a wake allocates nothing.
  std::array<pollfd, 8> few;
  std::vector<pollfd> many(items.size() > few.size() ? items.size() : 0);
  pollfd* fds = many.empty() ? few.data() : many.data();
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].ready = false;
    if (items[i].writable)
      fds[i] = pollfd{::fileno(items[i].writable), POLLOUT, 0};
    else
      fds[i] = pollfd{fd_of(*items[i].socket), POLLIN, 0};
  }
  auto ns = std::max<int64_t>(timeout.count(), 0);
  timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  int rc = ::ppoll(fds, items.size(), &wait, nullptr);
  if (rc <= 0) return 0;
  int ready = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // An error or hang-up is readable (or writable) too: the read or write
    // then reports it; so is a stream that is not open at all.
    short wanted = items[i].writable ? (POLLOUT | POLLHUP | POLLERR | POLLNVAL) : (POLLIN | POLLHUP | POLLERR);
    if (fds[i].revents & wanted) {
      items[i].ready = true;
      ++ready;
    }
  }
  return ready;
}

bool wait_readable(const Socket& s, int timeout_ms) {
  pollfd p{fd_of(s), POLLIN, 0};
  // A negative time-out is turned into an immediate check, because poll() would wait for ever on
  // it.
  int rc = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  // Unlike wait_any_readable, an error or hang-up without readable data does not count.
  return rc > 0 && (p.revents & POLLIN);
}

Result<Socket> connect_to(std::string_view address, std::chrono::milliseconds timeout) {
  auto parsed = parse_address(address);
  if (!parsed) return Error{"not a socket address"};
  int fd = ::socket(parsed->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno_error();
  Socket s(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&parsed->addr), parsed->len) == 0) return s;
  // A non-blocking connect normally reports EINPROGRESS and goes on in the background; any other
  // error is final.
  if (errno != EINPROGRESS) return errno_error();
  if (!wait_for(fd, POLLOUT, Clock::now() + timeout)) return Error{"connect timed out"};
  int err = 0;
  socklen_t len = sizeof err;
  // Becoming writable only says that the attempt has ended. SO_ERROR says how: 0 when connected,
  // else the reason, such as a refusal.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno_error();
  if (err != 0) return Error{std::strerror(err)};
  return s;
}

// The deadline is looked at only when no data is there, so bytes that have already arrived are
// read even after it. On an error, buf may hold the first part of the data.
Status read_exact(const Socket& s, char* buf, size_t n, Clock::time_point deadline) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(fd_of(s), buf + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return Error{"connection closed before the whole frame arrived"};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_error();
    if (!wait_for(fd_of(s), POLLIN, deadline)) return Error{"timed out"};
  }
  return {};
}

void shutdown_write(const Socket& s) { (void)::shutdown(fd_of(s), SHUT_WR); }

// On an error part of the bytes may already be sent, and the count is not reported, so the caller
// cannot resume the message on this connection.
Status write_all(const Socket& s, std::string_view bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error for this call, even if init_network has
    // not run.
    ssize_t put = ::send(fd_of(s), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put >= 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_error();
    if (!wait_for(fd_of(s), POLLOUT, deadline)) return Error{"timed out"};
  }
  return {};
}

}  // namespace vesk::platform

// Loopback TCP. POSIX: BSD sockets with poll(); Windows: Winsock with WSAPoll.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace vesk::platform {

using Clock = std::chrono::steady_clock;

// Ignores broken pipes for the process (SIGPIPE on POSIX) and initialises the
// socket layer (WSAStartup on Windows). Safe to call more than once.
void init_network();

// A move-only owned socket.
class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t handle) : h_(handle) {}
  Socket(Socket&& o) noexcept : h_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return h_ != -1; }
  intptr_t get() const { return h_; }
  intptr_t release() {
    intptr_t h = h_;
    h_ = -1;
    return h;
  }
  void close();

 private:
  intptr_t h_ = -1;
};

// A TCP socket on 127.0.0.1 with a system-chosen port, listening with the
// system's largest backlog (SOMAXCONN), not inherited by child processes,
// non-blocking.
Result<Socket> listen_loopback();
// "127.0.0.1:<port>" (IPv6: "[addr]:<port>").
Result<std::string> local_address(const Socket& s);
Result<Socket> accept_connection(const Socket& listener);
// Takes one queued connection without waiting, as a non-blocking socket:
// none when the queue is empty; an error when accepting fails (out of
// descriptors, say), which leaves the connection queued.
Result<std::optional<Socket>> accept_pending(const Socket& listener);
// Reads what has arrived, without waiting: none when nothing is there yet,
// 0 when the peer has closed, else the byte count (at most n).
Result<std::optional<size_t>> read_available(const Socket& s, char* buf, size_t n);

// One socket of a multi-socket wait; `ready` is set when it can be read
// (a listener: a connection is queued; a connection: data or its end).
// With `writable` set instead of a socket, the item is that stream (standard
// output), ready once it can take more bytes or is broken (its reader gone),
// so that the write that follows goes on or reports the error.
struct WaitItem {
  const Socket* socket = nullptr;
  bool ready = false;
  std::FILE* writable = nullptr;
};
// A stream that cannot be polled (a pipe on Windows) is looked at again
// after this long: its item is ready then, so the caller tries its write.
inline constexpr std::chrono::milliseconds kUnpolledStreamRetry{10};
// Waits until one of the sockets is readable, a stream writable, or the
// time-out passes (POSIX ppoll, to the nanosecond; Windows WSAPoll with
// POLLRDNORM, the time-out rounded up to a millisecond, and a stream item
// ready after at most kUnpolledStreamRetry). Returns how many are ready; 0
// on time-out or error. An empty list just sleeps.
int wait_any_readable(std::vector<WaitItem>& items, std::chrono::nanoseconds timeout);
// Waits until normal data can be read (a listener: a connection is pending).
// False on time-out or error.
bool wait_readable(const Socket& s, int timeout_ms);
// True when the text is a socket address in one of the two standard forms,
// "IPv4:PORT" or "[IPv6]:PORT" (see split_socket_address in tcp_table.h).
bool is_socket_address(std::string_view text);
Result<Socket> connect_to(std::string_view address, std::chrono::milliseconds timeout);
// Reads exactly n bytes unless the deadline passes, the peer closes or an error occurs.
Status read_exact(const Socket& s, char* buf, size_t n, Clock::time_point deadline);
Status write_all(const Socket& s, std::string_view bytes, Clock::time_point deadline);
// Sends the end of the stream after what was written (the peer reads its
// end); the socket stays open for reading. POSIX shutdown(SHUT_WR), Windows
// shutdown(SD_SEND). Errors are ignored: the close that follows ends it anyway.
void shutdown_write(const Socket& s);

}  // namespace vesk::platform

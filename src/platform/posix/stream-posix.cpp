/*
 * Writes bytes straight to a stream's descriptor until all are out or a deadline passes, and
 * returns the count written. Text still in the stream's own buffer is not flushed first.
 */
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/stream.h"

namespace vesk::platform {

namespace {

Error errno_error() { return Error{std::strerror(errno)}; }

// Milliseconds left until the deadline, rounded up, 0 once it passed.
int ms_left(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounding down would turn the last 0.4 ms into a zero wait and give up early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

Result<size_t> write_within(std::FILE* stream, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  int fd = ::fileno(stream);
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  size_t done = 0;
  while (done < bytes.size()) {
    if (!regular) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, ms_left(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return errno_error();
      if (ready == 0) break;  // no room before the deadline
    }
    // A pipe reported writable has room for PIPE_BUF bytes; a larger write could block past the
    // deadline. With 4096, 10000 bytes go as 4096, 4096 and 1808.
    size_t chunk = regular ? bytes.size() - done : std::min<size_t>(bytes.size() - done, PIPE_BUF);
    ssize_t put = ::write(fd, bytes.data() + done, chunk);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put < 0) return errno_error();
    done += static_cast<size_t>(put);
  }
  return done;
}

}  // namespace vesk::platform

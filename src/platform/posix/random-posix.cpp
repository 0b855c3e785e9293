#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/random.h"

namespace vesk::platform {

Status random_bytes(void* out, size_t n) {
  auto* at = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(at, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("getrandom: ") + std::strerror(errno)};
    }
    at += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace vesk::platform

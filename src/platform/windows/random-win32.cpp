/*
 * Fills a caller's buffer with random bytes from the system, piece by piece, stopping at the first
 * failure.
 */
#include "platform/windows/win32.h"

#include <ntsecapi.h>

#include <algorithm>
#include <cstdint>

#include "platform/random.h"

namespace vesk::platform {

Status random_bytes(void* out, size_t n) {
  auto* at = static_cast<uint8_t*>(out);
  while (n > 0) {
    // The cap keeps a 64-bit length from being truncated in ULONG.
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 20));
    if (!::RtlGenRandom(at, chunk)) return Error{"RtlGenRandom failed"};
    at += chunk;
    n -= chunk;
  }
  return {};
}

}  // namespace vesk::platform

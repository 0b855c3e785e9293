// Bytes from the system's random source: getrandom(2) on Linux (one system
// call, nothing to open or set up), RtlGenRandom on Windows. For the random
// part of message ids; std::random_device would probe the processor's random
// instructions first, which costs a short-lived sender more than the draw.
#pragma once

#include <cstddef>

#include "foundation/result.h"

namespace vesk::platform {

// Fills `n` bytes at `out`; an error only where the system has no random
// source to give.
Status random_bytes(void* out, size_t n);

}  // namespace vesk::platform

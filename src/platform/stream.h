// Writing to a stream the host may read slowly (standard output) without
// letting it hold the caller.
#pragma once

#include <chrono>
#include <cstdio>
#include <string_view>

#include "foundation/result.h"

namespace vesk::platform {

// Writes as much of `bytes` to the stream as it takes before the deadline
// and returns how much that was (all of it, or less when the reader did not
// make room in time); an error when the stream cannot be written at all (the
// reader is gone). The stream's own buffer must be empty (flushed).
// POSIX: a regular file is written whole; a pipe, socket or terminal is
// polled for POLLOUT and written at most PIPE_BUF bytes at a time, which a
// pipe that polls writable takes without blocking. Windows: there is no
// readiness poll for a pipe, so everything is written, blocking (WriteFile).
Result<size_t> write_within(std::FILE* stream, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace vesk::platform

// Who drains a perch's spool: the holder of its perch lock (listener.lock),
// one process at a time. A listener holds it for its whole run. A reader
// (`vesk mcp`) holds it only for the instant of one read or one mark, and
// holds the reader lock (reader.lock) around that instant, so a listener that
// starts can tell a reader's instant from a running listener: it takes the
// reader lock first, which waits a reader's instant out, and then tries the
// perch lock. Holding the reader lock, whoever finds the perch lock held has
// found a running listener.
#pragma once

#include <chrono>
#include <filesystem>

#include "foundation/result.h"
#include "platform/fs.h"

namespace vesk {

namespace fs = std::filesystem;

inline constexpr const char* kReaderLockFile = "reader.lock";  // held around a reader's instant, never removed

// The perch lock for a listener that starts: waits up to `patience` for the
// reader lock (readers hold it for milliseconds), then tries the perch lock
// and lets the reader lock go. The lock comes back unheld when another
// listener holds it. A reader lock still held after `patience` (a reader
// that stopped half-way) is passed by: the perch lock is tried anyway.
// `perch` must exist.
Result<platform::FileLock> lock_perch_for_listener(const fs::path& perch, std::chrono::milliseconds patience);

// One try at a reader's instant.
struct ReadTurn {
  enum class Is {
    ours,           // both locks are held: read or mark, then let them go
    listener_runs,  // a listener holds the perch lock
    busy,           // another reader's instant, or a listener starting: try again shortly
  };
  Is is = Is::busy;
  platform::FileLock reader;  // released after the perch lock (members end in reverse order)
  platform::FileLock perch;
};
// `perch` must exist.
Result<ReadTurn> try_read_turn(const fs::path& perch);

}  // namespace vesk

/*
 * Takes the two lock files of a perch in one fixed order, the reader lock before the perch lock. A
 * starting listener retries the first until its patience ends, while a reader tries each once. A
 * lock held elsewhere is a normal result, and an error means that the attempt itself failed.
 */
#include "storage/veskery/perch_lock.h"

#include <thread>

#include "base/backoff.h"
#include "storage/veskery/layout.h"

namespace vesk {

Result<platform::FileLock> lock_perch_for_listener(const fs::path& perch, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  Backoff backoff({.first = std::chrono::milliseconds(2), .step = std::chrono::milliseconds(5),
                   .cap = std::chrono::milliseconds(100), .jitter = 0.5});
  for (;;) {
    auto reader = platform::try_lock_exclusive(perch / kReaderLockFile);
    if (!reader) return reader.error();
    // Held or not (past the patience), the perch lock decides; the reader
    // lock, when held, ends with this scope, after the try.
    if (reader->held() || std::chrono::steady_clock::now() >= deadline)
      return platform::try_lock_exclusive(perch / kPerchLockFile);
    // The sleep is cut to the time left: with 30 ms to go, a 100 ms step sleeps 30 ms. The 1 ms
    // floor covers a deadline that passes between the check and this line.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        backoff.next(), std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                       std::chrono::milliseconds(1))));
  }
}

Result<ReadTurn> try_read_turn(const fs::path& perch) {
  ReadTurn turn;
  auto reader = platform::try_lock_exclusive(perch / kReaderLockFile);
  if (!reader) return reader.error();
  if (!reader->held()) return turn;
  auto lock = platform::try_lock_exclusive(perch / kPerchLockFile);
  if (!lock) return lock.error();
  if (!lock->held()) {
    turn.is = ReadTurn::Is::listener_runs;
    return turn;
  }
  turn.is = ReadTurn::Is::ours;
  turn.reader = std::move(*reader);
  turn.perch = std::move(*lock);
  return turn;
}

}  // namespace vesk

/*
 * Reads the wall clock for timestamps and does saturating arithmetic on the monotonic clock for
 * deadlines. A wall clock before the epoch throws in one reader and gives none in the other.
 */
#include "common/base/clock.h"

#include <chrono>

#include "common/base/fatal.h"

namespace vesk {

int64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) throw Fatal("System clock before UNIX epoch", "time is before the epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::optional<unsigned __int128> unix_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, uint64_t secs) {
  using namespace std::chrono;
  using Point = steady_clock::time_point;
  // With a negative now, max() - now would overflow, so the room is capped at the largest
  // duration.
  auto room = now.time_since_epoch() < Point::duration::zero() ? Point::duration::max()
                                                                : Point::max() - now;
  // Compared in whole seconds, rounded down, so the sum below cannot overflow: with 10.5 s of
  // room, 9 is added and 10 saturates.
  if (secs >= static_cast<uint64_t>(duration_cast<seconds>(room).count())) return Point::max();
  return now + seconds(static_cast<int64_t>(secs));
}

}  // namespace vesk

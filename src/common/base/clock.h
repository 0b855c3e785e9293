// The system clock in the units the system stores: whole seconds and
// nanoseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// Whole seconds since 1970-01-01T00:00:00Z; throws Fatal
// "System clock before UNIX epoch" when the clock reads earlier.
int64_t now_secs();
// Nanoseconds since the epoch, or none when the clock reads before it.
std::optional<unsigned __int128> unix_nanos();
std::string u128_text(unsigned __int128 v);
// now + secs on the monotonic clock, saturated: a span beyond what the clock
// can hold gives the clock's largest instant, a deadline that never comes.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, uint64_t secs);

}  // namespace vesk

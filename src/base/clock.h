// The system clock in the units the system stores: whole seconds and
// nanoseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// ISO 8601 local date-time with the numeric offset, e.g.
// 2026-12-14T10:15:00+01:00; an epoch the system cannot convert gives "@<epoch>".
std::string iso_local_time(int64_t epoch);
// Epoch seconds of an ISO 8601 date-time with a numeric offset or "Z"
// ("2026-12-14T10:15:00+01:00"); none for any other text.
std::optional<int64_t> parse_iso_datetime(std::string_view text);

}  // namespace vesk

// Time-zone conversion. POSIX: localtime_r / gmtime_r with tm_gmtoff;
// Windows: _localtime64_s and the time-zone bias.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace vesk::platform {

struct LocalTime {
  std::tm tm{};
  long utc_offset_secs = 0;  // seconds east of UTC
};

// None when the epoch lies outside what the system can convert.
std::optional<LocalTime> local_time(int64_t epoch_secs);
std::optional<std::tm> utc_time(int64_t epoch_secs);

}  // namespace vesk::platform

/*
 * Turns epoch seconds into calendar fields, in local time or UTC, and gives none when the C
 * library cannot convert them.
 */
#include <ctime>
#include <limits>

#include "platform/clock.h"

namespace vesk::platform {

std::optional<LocalTime> local_time(int64_t epoch_secs) {
  if (epoch_secs < std::numeric_limits<time_t>::min() || epoch_secs > std::numeric_limits<time_t>::max())
    return std::nullopt;
  time_t t = static_cast<time_t>(epoch_secs);
  LocalTime out;
  if (!::localtime_r(&t, &out.tm)) return std::nullopt;
  // Seconds east of UTC at that moment, daylight saving included: 7200 for UTC+2.
  out.utc_offset_secs = out.tm.tm_gmtoff;
  return out;
}

std::optional<std::tm> utc_time(int64_t epoch_secs) {
  time_t t = static_cast<time_t>(epoch_secs);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

}  // namespace vesk::platform

/*
 * Converts seconds since the Unix epoch into calendar fields, in UTC or in the system's current
 * zone. Both conversions start from a UTC SYSTEMTIME, and seconds outside the accepted range give
 * nullopt at that step. The fields are then copied into a std::tm. Local time also works out its
 * UTC offset by reading the local fields back as though they were UTC.
 */
#include "platform/clock.h"
#include "platform/windows/win32.h"

namespace vesk::platform {

namespace {

// FILETIME counts 100 ns ticks from 1601-01-01; the Unix epoch is 11644473600 s later.
constexpr int64_t kTicksPerSec = 10000000;
constexpr int64_t kEpochSecs = 11644473600LL;
// SYSTEMTIME ends with the year 30827.
constexpr int64_t kLastSecs = 910692730085LL;

std::optional<SYSTEMTIME> utc_system_time(int64_t epoch_secs) {
  if (epoch_secs < -kEpochSecs || epoch_secs > kLastSecs) return std::nullopt;
  ULARGE_INTEGER ticks;
  // The range check comes first so that this product fits int64_t: at kLastSecs the sum is
  // 922337203685, just under the limit once multiplied. Epoch second 0 becomes 116444736000000000
  // ticks.
  ticks.QuadPart = static_cast<uint64_t>((epoch_secs + kEpochSecs) * kTicksPerSec);
  FILETIME ft{ticks.LowPart, ticks.HighPart};
  SYSTEMTIME st;
  if (!::FileTimeToSystemTime(&ft, &st)) return std::nullopt;
  return st;
}

int64_t seconds_of(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!::SystemTimeToFileTime(&st, &ft)) return 0;
  ULARGE_INTEGER ticks{{ft.dwLowDateTime, ft.dwHighDateTime}};
  // The quotient is made signed before the subtraction, so a time before 1970 comes out negative.
  return static_cast<int64_t>(ticks.QuadPart / kTicksPerSec) - kEpochSecs;
}

std::tm tm_of(const SYSTEMTIME& st) {
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  tm.tm_wday = st.wDayOfWeek;
  bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
  // Zero-based day of the year: 1 March 2024 gives 59 + 1 - 1 + 1 = 60.
  tm.tm_yday = kDaysBefore[tm.tm_mon] + st.wDay - 1 + (leap && st.wMonth > 2 ? 1 : 0);
  tm.tm_isdst = -1;
  return tm;
}

}  // namespace

// The C runtime's _localtime64_s refuses times before 1970; the system's own
// conversion covers 1601 to 30827 with the zone's rules for each year.
std::optional<LocalTime> local_time(int64_t epoch_secs) {
  auto utc = utc_system_time(epoch_secs);
  if (!utc) return std::nullopt;
  SYSTEMTIME local;
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &*utc, &local)) return std::nullopt;
  LocalTime out;
  out.tm = tm_of(local);
  // In a zone two hours ahead of UTC this is 7200; west of UTC it is negative.
  out.utc_offset_secs = static_cast<long>(seconds_of(local) - epoch_secs);
  return out;
}

std::optional<std::tm> utc_time(int64_t epoch_secs) {
  auto utc = utc_system_time(epoch_secs);
  if (!utc) return std::nullopt;
  std::tm tm = tm_of(*utc);
  tm.tm_isdst = 0;
  return tm;
}

}  // namespace vesk::platform

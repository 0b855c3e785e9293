/*
 * Reads the system clock, computes saturated deadlines on the monotonic clock, and converts epoch
 * seconds to and from ISO 8601 text. Writing text relies on the platform for the local zone, while
 * parsing is pure arithmetic: digits reads the fields, days_from_civil counts the days, and the
 * text's own offset brings the result to UTC. Nothing here keeps state between calls.
 */
#include "base/clock.h"

#include <fmt/format.h>

#include <chrono>

#include "foundation/fatal.h"
#include "platform/clock.h"

namespace vesk {

int64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) throw Fatal("System clock before UNIX epoch", "time is before the epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::optional<unsigned __int128> unix_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to the unsigned type would become an enormous time, so it is refused
  // first.
  if (since.count() < 0) return std::nullopt;
  return static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// Digits come out lowest first and are put in front: 120 gives "0", "20", "120". Zero never enters
// the loop and is answered beforehand.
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
  // For an instant before the clock's own zero, max() - now would itself overflow, so the room is
  // then taken as the largest duration.
  auto room = now.time_since_epoch() < Point::duration::zero() ? Point::duration::max()
                                                                : Point::max() - now;
  if (secs >= static_cast<uint64_t>(duration_cast<seconds>(room).count())) return Point::max();
  return now + seconds(static_cast<int64_t>(secs));
}

std::string iso_local_time(int64_t epoch) {
  auto lt = platform::local_time(epoch);
  if (!lt) return fmt::format("@{}", epoch);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt->tm);
  if (n == 0) return fmt::format("@{}", epoch);
  long off = lt->utc_offset_secs;
  char sign = off < 0 ? '-' : '+';
  // Dividing a positive offset keeps the sign out of the minutes: -12600 becomes '-', 3 and 30,
  // printed as "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", std::string_view(buf, n), sign, off / 3600, (off % 3600) / 60);
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, which puts the leap day at the
  // year's end. For 1970-01-01 this gives year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits at pos.
std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
  // Too short a text gives none, which lets the parser read its fields before it has checked the
  // length.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<int64_t> parse_iso_datetime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS then Z or +HH:MM / -HH:MM
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (s.size() < 20 || !y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  int64_t offset = 0;
  std::string_view zone = s.substr(19);
  if (zone != "Z") {
    auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !oh || !om) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  int64_t days = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
  // Local time east of UTC is ahead of it, so the offset is subtracted: 10:15+01:00 is 09:15 UTC.
  return days * 86400 + *h * 3600 + *mi * 60 + *se - offset;
}

}  // namespace vesk

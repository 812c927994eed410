/*
 * Splits a time point into a UTC date, a time of day and a nanosecond remainder, then prints them
 * in fixed-width fields, so results with the same number of digits sort as text in time order.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::core::util {

std::string rfc3339_utc(std::chrono::system_clock::time_point t, int fraction_digits) {
  using namespace std::chrono;
  fraction_digits = std::clamp(fraction_digits, 0, 9);
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor, not a cast: times before 1970 still have a non-negative sub-second part.
  const auto day = floor<days>(ns);
  year_month_day ymd{day};
  const auto in_day = ns - day;
  const auto secs = floor<seconds>(in_day);
  const hh_mm_ss<seconds> hms{secs};
  const long long sub_ns = (in_day - secs).count();

  int y = static_cast<int>(ymd.year());
  unsigned mo = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  long long h = hms.hours().count(), mi = hms.minutes().count(), s = hms.seconds().count();
  long long frac = sub_ns;
  if (y < 0) {
    // The other fields move with the year, so the result is the first moment of the range, not the
    // same month and day in year 0.
    y = 0, mo = 1, d = 1, h = mi = s = frac = 0;
  } else if (y > 9999) {
    y = 9999, mo = 12, d = 31, h = 23, mi = 59, s = 59, frac = 999999999;
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, h, mi, s);
  if (fraction_digits > 0) {
    long long div = 1;
    // For 3 digits div becomes 1000000, so 5000000 ns prints as ".005".
    for (int i = fraction_digits; i < 9; ++i) div *= 10;
    out += fmt::format(".{:0{}}", frac / div, fraction_digits);
  }
  out += 'Z';
  return out;
}

}  // namespace quorvel::core::util

#include "util/time.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::util;
using namespace std::chrono;

TEST(Rfc3339, FormatsUtcWithAndWithoutFraction) {
  // 2024-02-29T23:59:58.123456789Z (a leap day)
  const system_clock::time_point t{seconds(1709251198) + nanoseconds(123456789)};
  EXPECT_EQ(rfc3339_utc(t), "2024-02-29T23:59:58Z");
  EXPECT_EQ(rfc3339_utc(t, 3), "2024-02-29T23:59:58.123Z");
  EXPECT_EQ(rfc3339_utc(t, 6), "2024-02-29T23:59:58.123456Z");
  EXPECT_EQ(rfc3339_utc(t, 9), "2024-02-29T23:59:58.123456789Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{milliseconds(5)}, 3), "1970-01-01T00:00:00.005Z");
}

TEST(Rfc3339, TruncatesAndHandlesTimesBeforeTheEpoch) {
  // 999.9 ms is not rounded up into the next second.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{microseconds(999900)}, 3), "1970-01-01T00:00:00.999Z");
  // Half a second before the epoch.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{milliseconds(-500)}, 3), "1969-12-31T23:59:59.500Z");
}

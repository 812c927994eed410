#pragma once
// RFC 3339 times in UTC ("2024-05-06T07:08:09Z", "2024-05-06T07:08:09.123Z"). Pure; thread-safe.
#include <chrono>
#include <string>

namespace quorvel::core::util {

// `fraction_digits` (0..9) digits after the seconds, truncated, not rounded; 0 writes none.
// Years outside 0000..9999 are clamped to that range (RFC 3339 has four year digits).
std::string rfc3339_utc(std::chrono::system_clock::time_point t, int fraction_digits = 0);

}  // namespace quorvel::core::util

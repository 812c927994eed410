#pragma once
// UTF-8 checks and lossy decoding. Pure functions; thread-safe.
#include <string>
#include <string_view>

namespace quorvel::core::util {

bool is_valid_utf8(std::string_view bytes);

// Bytes as UTF-8 text: every maximal invalid subsequence becomes U+FFFD
// (the WHATWG / Unicode "maximal subpart" rule). Valid input is returned unchanged.
std::string lossy_utf8(std::string_view bytes);

// Length of the longest prefix of `s` that is at most `max_bytes` long and does not
// end inside a UTF-8 sequence (for truncating text without cutting a character).
size_t utf8_floor(std::string_view s, size_t max_bytes);

}  // namespace quorvel::core::util

#pragma once
// UTF-8 checks and lossy decoding. Pure functions; thread-safe.
#include "util/peer_limits.hpp"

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

// Put after an excerpt that was cut.
inline constexpr std::string_view kExcerptCut = "…(이하 생략)";

// `bytes` decoded lossily, cut to at most `max_bytes` on a character boundary, with
// kExcerptCut after it when something was cut: for error texts, which reach replies,
// events and logs and must not carry megabytes. Only the excerpt's bytes are decoded.
std::string utf8_excerpt(std::string_view bytes, size_t max_bytes = peer::kErrorExcerptBytes);

}  // namespace quorvel::core::util

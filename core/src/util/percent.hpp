#pragma once
// RFC 3986 percent-encoding. Pure functions; thread-safe.
#include "util/expected.hpp"

#include <bitset>
#include <string>
#include <string_view>

namespace quorvel::core::util {

// The bytes an encoder leaves as they are.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  ByteSet& add(std::string_view chars) {
    for (unsigned char c : chars) bits_.set(c);
    return *this;
  }
  bool contains(unsigned char c) const { return bits_.test(c); }

 private:
  std::bitset<256> bits_;
};

// ALPHA DIGIT "-" "." "_" "~" (RFC 3986 section 2.3).
const ByteSet& unreserved_bytes();

// Every byte outside `keep` becomes "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view bytes, const ByteSet& keep = unreserved_bytes());

// "%XX" (either case) becomes its byte; everything else is kept, '+' included.
// A '%' not followed by two hex digits fails with "invalid percent-encoding at offset N".
// The result is bytes: callers that need text check it with is_valid_utf8.
Expected<std::string> percent_decode(std::string_view text);

}  // namespace quorvel::core::util

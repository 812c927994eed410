/*
 * Converts bytes to %XX text and back in one pass each; the default keep set is built once, on
 * first use.
 */
#include "util/percent.hpp"

#include <fmt/format.h>

namespace quorvel::core::util {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const ByteSet& unreserved_bytes() {
  static const ByteSet set = ByteSet().add(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
  return set;
}

std::string percent_encode(std::string_view bytes, const ByteSet& keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // Unsigned, so that a byte such as 0xE9 gives index 14 below, not a negative one.
  for (unsigned char c : bytes) {
    if (keep.contains(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

Expected<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A digit past the end counts as -1, like a non-hex character, so a trailing "%4" fails
    // without reading out of bounds.
    const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return unexpected(fmt::format("invalid percent-encoding at offset {}", i));
    // For "%2F", hi is 2 and lo is 15: 2 << 4 | 15 is 47, the byte '/'.
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

}  // namespace quorvel::core::util

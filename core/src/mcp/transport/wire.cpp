/*
 * Trims by moving inward from both ends one whole code point at a time; the result is a view into
 * the caller's buffer, which must outlive it.
 */
#include "mcp/transport/wire.hpp"

#include <cstdint>

namespace quorvel::core::mcp::transport {
namespace {

bool is_space_cp(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at s[i]; returns its length (valid UTF-8 assumed).
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  // The lead byte gives its payload bits, each continuation byte six more: E3 80 80 goes 0x3,
  // 0xC0, 0x3000, which counts as space.
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    size_t len = decode_at(s, begin, cp);
    if (!is_space_cp(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  // All-space input leaves begin at s.size(), so this loop is skipped and the view is empty.
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, never before begin.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp;
    decode_at(s, start, cp);
    if (!is_space_cp(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace quorvel::core::mcp::transport

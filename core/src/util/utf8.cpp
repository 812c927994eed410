#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvel::core::util {
namespace {

// Length of the leading stretch of ASCII bytes, eight at a time: most text checked here
// (keys, ids, JSON-RPC bodies) is ASCII.
size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    if (v & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Length of the valid sequence starting at s[i], or 0 with `bad` set to the length of
// the maximal invalid subpart to replace.
size_t sequence(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = ascii_prefix(s), bad = 0;
  while (i < s.size()) {
    size_t n = sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  size_t i = ascii_prefix(s), bad = 0;
  // Fast path: most text is valid.
  while (i < s.size()) {
    size_t n = sequence(s, i, bad);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.substr(0, i));
  while (i < s.size()) {
    size_t n = sequence(s, i, bad);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t utf8_floor(std::string_view s, size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  size_t i = max_bytes;
  // Step back over continuation bytes to the start of the character at the cut.
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string utf8_excerpt(std::string_view bytes, size_t max_bytes) {
  if (bytes.size() <= max_bytes && is_valid_utf8(bytes)) return std::string(bytes);
  // A replacement character may stand for one byte: decode no more than can be kept.
  std::string text = lossy_utf8(bytes.substr(0, utf8_floor(bytes, max_bytes)));
  const bool cut = bytes.size() > max_bytes || text.size() > max_bytes;
  text.resize(utf8_floor(text, max_bytes));
  if (cut) text += kExcerptCut;
  return text;
}

}  // namespace quorvel::core::util

/*
 * Draws identifiers and tokens from libsodium and compares secrets; both generators call
 * ensure_sodium first, so an initialisation failure throws before anything is drawn.
 */
#include "util/random.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace quorvel::core::util {
namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure means no usable entropy source.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium initialisation failed");
}

}  // namespace

std::string uuid_v4() {
  ensure_sodium();
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  // The high four bits become the version, 4: 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the variant, so this byte's first digit is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

std::string generate_session_token() {
  ensure_sodium();
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static_assert(sizeof(alphabet) - 1 == 62);
  std::string out(43, '\0');
  // A random byte modulo 62 would favour the first eight characters, as 256 = 4 * 62 + 8;
  // randombytes_uniform has no such bias.
  for (char& c : out) c = alphabet[randombytes_uniform(62)];
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel::core::util

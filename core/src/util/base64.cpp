/*
 * Converts between raw bytes and base64 text with libsodium, sizing each buffer for the worst case
 * before the call and trimming it afterwards. Both directions translate the variant through one
 * helper, so text decodes only under the alphabet and padding rule it was encoded with.
 */
#include "util/base64.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace quorvel::core::util {
namespace {

int sodium_variant(Base64Variant v) {
  switch (v) {
    case Base64Variant::standard: return sodium_base64_VARIANT_ORIGINAL;
    case Base64Variant::standard_no_padding: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64Variant::url_safe: return sodium_base64_VARIANT_URLSAFE;
    case Base64Variant::url_safe_no_padding: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Variant variant) {
  const int v = sodium_variant(variant);
  // sodium_base64_ENCODED_LEN counts the terminating NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), v);
  // Drops the terminating NUL, which the library writes inside the string's counted length.
  out.resize(out.size() - 1);
  if (v == sodium_base64_VARIANT_ORIGINAL_NO_PADDING || v == sodium_base64_VARIANT_URLSAFE_NO_PADDING) {
    // The length macro reserves room for padding in every variant.
    out.resize(std::char_traits<char>::length(out.c_str()));
  }
  return out;
}

Expected<std::string> base64_decode(std::string_view text, Base64Variant variant) {
  // Rounds up for an unpadded tail: 7 characters give 5 bytes, and 7 / 4 * 3 + 3 reserves 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                                   text.size(), nullptr, &len, &end, sodium_variant(variant));
  const size_t stopped = end ? static_cast<size_t>(end - text.data()) : text.size();
  // Given an end pointer, libsodium can return 0 after stopping at a foreign character, so the
  // stop position must be checked too.
  if (rc != 0 || stopped != text.size()) {
    return unexpected(fmt::format("invalid base64 at offset {}", stopped));
  }
  out.resize(len);
  return out;
}

}  // namespace quorvel::core::util

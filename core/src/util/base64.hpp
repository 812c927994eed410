#pragma once
// Base64 (RFC 4648): the standard and the URL-safe alphabet, each with or without
// '=' padding. Decoding is strict: characters outside the alphabet, white space,
// wrong or missing padding and non-zero trailing bits are rejected. Pure
// functions; thread-safe.
#include "util/expected.hpp"

#include <string>
#include <string_view>

namespace quorvel::core::util {

enum class Base64Variant { standard, standard_no_padding, url_safe, url_safe_no_padding };

std::string base64_encode(std::string_view bytes, Base64Variant variant = Base64Variant::standard);

// Error: "invalid base64 at offset N" (N is the byte offset of the first bad character,
// or the input length when the input ends too early).
Expected<std::string> base64_decode(std::string_view text, Base64Variant variant = Base64Variant::standard);

}  // namespace quorvel::core::util

// Body text decoding: any Content-Type and any body give valid UTF-8, never a crash.
// Input: one byte n, then n bytes of Content-Type value, then the body.
#include "util/http/charset.hpp"
#include "util/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t n = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (n > rest.size()) n = rest.size();
  std::string_view content_type = rest.substr(0, n);
  std::string_view body = rest.substr(n);
  std::string text = quorvel::core::util::http::decode_text(body, content_type);
  if (!quorvel::core::util::is_valid_utf8(text)) std::abort();
  (void)quorvel::core::util::http::charset_parameter(content_type);
  return 0;
}

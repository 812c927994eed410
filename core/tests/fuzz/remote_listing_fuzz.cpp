// Remote listing output, either form: never crashes; every entry has a name that is one
// path component. From `ls -la` a name never starts with the white space that separates
// the columns; the find form keeps names byte for byte, leading blanks included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/remote_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool find_form = text.find('\0') != std::string_view::npos;
  for (const auto& e : quorvel::core::ssh::parse_listing(text)) {
    if (e.name.empty() || e.name == "." || e.name == "..") std::abort();
    if (find_form) {
      if (e.name.find('/') != std::string::npos || e.name.find('\0') != std::string::npos) std::abort();
      continue;
    }
    const char c = e.name.front();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') std::abort();
  }
  (void)quorvel::core::ssh::remove_white_space(text);
  return 0;
}

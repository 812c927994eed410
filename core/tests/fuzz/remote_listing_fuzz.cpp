// Remote `ls -la` output: never crashes; every entry has a name, and a name never
// starts with the white space that separates the columns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/remote_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& e : quorvel::core::ssh::parse_listing(text)) {
    if (e.name.empty() || e.name == "." || e.name == "..") std::abort();
    const char c = e.name.front();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') std::abort();
  }
  (void)quorvel::core::ssh::remove_white_space(text);
  return 0;
}

// Jira answers with any JSON: reading its text never crashes and yields only the text
// of its "text" strings; any text written as a document reads back unchanged.
#include "mcp/builtin/adf.hpp"
#include "util/json_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Strings {
  size_t count = 0, bytes = 0;
};

// The string values under a "text" key anywhere in the value: how many, how long.
void text_strings(const quorvel::core::util::json::Json& v, Strings& s) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "text" && it->is_string()) {
        ++s.count;
        s.bytes += it->get_ref<const std::string&>().size();
      }
      text_strings(*it, s);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) text_strings(e, s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace b = quorvel::core::mcp::builtin;
  namespace json = quorvel::core::util::json;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto doc = json::parse(bytes)) {
    const std::string text = b::extract_adf_text(*doc);
    // No more than the pieces' bytes and a line feed between two pieces.
    Strings s;
    text_strings(*doc, s);
    check(text.size() <= s.bytes + (s.count ? s.count - 1 : 0));
    check(b::extract_adf_text(b::text_to_adf(text)) == text);
  }
  check(b::extract_adf_text(b::text_to_adf(bytes)) == bytes);
  return 0;
}

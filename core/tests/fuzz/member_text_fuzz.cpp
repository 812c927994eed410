// Finding members without parsing, against a full parse of the same bytes: for a text the
// strict reader takes as an object, member_texts finds exactly the members the parse has
// (of a key given twice, the last), each as its own text, which parses to the parsed
// value; member_text finds what member_texts finds. Any other JSON value has no members.
#include "util/json_reader.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace json = quorvel::core::util::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The keys transports look for, and ones that only match once decoded (a quote, a
// backslash, a non-ASCII letter, a control character) or are empty.
constexpr std::array<std::string_view, 8> kKeys = {"id", "method", "result", "\"", "\\", "é", "\n", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::array<std::optional<std::string_view>, kKeys.size()> found;
  const bool walked = json::member_texts(text, kKeys, found);
  if (!walked) {
    for (const auto& f : found) check(!f);
  }
  for (std::size_t k = 0; k < kKeys.size(); ++k) check(json::member_text(text, kKeys[k]) == found[k]);

  auto parsed = json::parse(text);
  if (!parsed) return 0;
  if (!parsed->is_object()) {
    check(!walked);
    return 0;
  }
  check(walked);
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    auto member = parsed->find(kKeys[k]);
    check(found[k].has_value() == (member != parsed->end()));
    if (!found[k]) continue;
    // The member's own text: a part of the input, parsing to the member's value.
    check(found[k]->data() >= text.data() && found[k]->data() + found[k]->size() <= text.data() + text.size());
    auto value = json::parse(*found[k]);
    check(value && *value == *member);
  }
  return 0;
}

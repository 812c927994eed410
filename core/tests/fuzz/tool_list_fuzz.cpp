// The tool-list element reader against a full parse of the same bytes: both take or refuse
// the same texts with the same error; what the reader hands over element by element and
// what it builds of the rest are, put together, the parsed value.
#include "util/json_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json = quorvel::core::util::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The parsed value as the reader builds its rest: the array at the end of the path taken
// out (returned) and left empty, and an array where the path wants an object left empty.
std::optional<json::Json> take_streamed(json::Json& v, std::span<const std::string_view> path) {
  json::Json* node = &v;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (node->is_array()) {
      *node = json::Json::array();
      return std::nullopt;
    }
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(path[i]);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_array()) return std::nullopt;
  json::Json elements = std::move(*node);
  *node = json::Json::array();
  return elements;
}

void differ(std::string_view text, std::span<const std::string_view> path, std::size_t keep) {
  std::vector<json::Json> elements;
  int arrays = 0;
  auto rest = json::parse_streaming(
      text, path,
      [&] {
        ++arrays;
        elements.clear();
      },
      [&](json::Json&& v) {
        elements.push_back(std::move(v));
        return elements.size() < keep;
      });
  auto full = json::parse(text);
  check(bool(rest) == bool(full));
  if (!full) {
    check(rest.error() == full.error());
    return;
  }
  auto streamed = take_streamed(*full, path);
  check(*rest == *full);
  if (!streamed) return;
  // The last array on the path is the one that counts, and its first `keep` elements
  // were handed over, in order.
  check(arrays > 0);
  const auto& all = streamed->get_ref<const json::Json::array_t&>();
  check(elements.size() == std::min(all.size(), keep));
  for (std::size_t i = 0; i < elements.size(); ++i) check(elements[i] == all[i]);
}

constexpr std::array<std::string_view, 2> kToolsPath = {"result", "tools"};
constexpr std::array<std::string_view, 1> kRootPath = {"tools"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  differ(text, kToolsPath, SIZE_MAX);
  differ(text, kToolsPath, 1);
  differ(text, kRootPath, SIZE_MAX);
  return 0;
}

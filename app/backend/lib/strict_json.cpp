/*
 * Searches a parsed JSON value depth first, each object before its children, for a key recorded in
 * `duplicates`, and returns null when there is none.
 */
#include "lib/strict_json.hpp"

namespace quorvel::app {

const std::string* first_repeated_key(const nlohmann::json& value,
                                      const core::util::json::Duplicates& duplicates) {
  if (duplicates.empty()) return nullptr;
  if (value.is_object()) {
    // Objects are looked up by address, so `value` must be the tree the record was made for, not a
    // copy.
    if (auto* key = duplicates.find(value.get_ptr<const nlohmann::json::object_t*>(),
                                    [](std::string_view) { return true; })) {
      return key;
    }
  }
  if (value.is_structured()) {
    for (const auto& child : value) {
      if (auto* key = first_repeated_key(child, duplicates)) return key;
    }
  }
  return nullptr;
}

}  // namespace quorvel::app

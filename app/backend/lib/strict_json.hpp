#pragma once
// Reading JSON that came from a page or a test pipe: a key repeated anywhere refuses
// the whole text, since which of two values was meant is unknowable.
#include "util/json_reader.hpp"

#include <string>

namespace quorvel::app {

// The first key repeated in an object anywhere in `value` (nesting is bounded by the
// parse), or null.
const std::string* first_repeated_key(const nlohmann::json& value,
                                      const core::util::json::Duplicates& duplicates);

}  // namespace quorvel::app

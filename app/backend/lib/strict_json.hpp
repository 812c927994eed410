#pragma once
// Strict parsing of a JSON text that came from outside (a page, a request line):
// duplicate members and nesting deeper than 128 are refused before any value is built.
#include "util/expected.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quorvel::app::strict_json {

core::util::Expected<nlohmann::json, std::string> parse(std::string_view text);

}  // namespace quorvel::app::strict_json

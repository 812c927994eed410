#pragma once
// A JSON text that is passed on as it stands: command results and event payloads are
// written by their own writers (records in declared field order, dynamic values with
// sorted keys) and reach the page byte for byte.
#include <nlohmann/json.hpp>

#include <string>

namespace quorvel::app {

struct RawJson {
  std::string text;

  // Foreign text is expected to be valid UTF-8 already; anything else is replaced,
  // never thrown.
  static RawJson of(const nlohmann::json& value) {
    return RawJson{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
  static RawJson of(const nlohmann::ordered_json& value) {
    return RawJson{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  }
  static RawJson null() { return RawJson{"null"}; }

  bool operator==(const RawJson&) const = default;
};

}  // namespace quorvel::app

/*
 * Holds JSON-RPC requests, notifications and responses as plain structs and converts them to and
 * from JSON. Outgoing messages are built with make, success or failure and written with to_text.
 * Incoming responses enter through from_text, which parses and hands the value to from_json for
 * the shape checks. Ids keep their JSON type both ways, through read_id and id_json. Malformed
 * responses come back as an Expected error.
 */
#pragma once
// Stand-in for the JSON-RPC records until mcp/types lands; same shapes.
#include "util/expected.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::core::mcp::types {

using JsonRpcId = std::variant<int64_t, std::string>;

// A string id is dumped as JSON, so it keeps its quotes and the number 7 stays distinct from the
// string "7".
inline std::string id_text(const JsonRpcId& id) {
  if (auto* i = std::get_if<int64_t>(&id)) return std::to_string(*i);
  return nlohmann::json(std::get<std::string>(id)).dump();
}

inline std::optional<JsonRpcId> read_id(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    // is_number_integer also accepts unsigned values, so 9223372036854775808 is turned away here;
    // the cast to int64_t would make it negative.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return JsonRpcId(v.get<int64_t>());
  }
  if (v.is_string()) return JsonRpcId(v.get<std::string>());
  // Fractions, null and other types are no id; 1.0 is rejected too, since it parses as a float.
  return std::nullopt;
}

inline nlohmann::json id_json(const JsonRpcId& id) {
  if (auto* i = std::get_if<int64_t>(&id)) return *i;
  return std::get<std::string>(id);
}

struct JsonRpcError {
  int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  JsonRpcId id;
  std::string method;
  std::optional<nlohmann::json> params;

  static JsonRpcRequest make(int64_t id, std::string method, std::optional<nlohmann::json> params) {
    return JsonRpcRequest{"2.0", id, std::move(method), std::move(params)};
  }
  std::string to_text() const {
    // ordered_json writes the keys in the order they are set here; plain json would sort them.
    nlohmann::ordered_json j;
    j["jsonrpc"] = jsonrpc;
    j["id"] = id_json(id);
    j["method"] = method;
    // Unset params leave the key out, while params holding a JSON null are written as null.
    if (params) j["params"] = *params;
    // Indent -1 keeps the text on one line, and replace puts U+FFFD in place of invalid UTF-8,
    // where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

// Carries no id, so no response can be matched to it.
struct JsonRpcNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  std::optional<nlohmann::json> params;

  static JsonRpcNotification make(std::string method, std::optional<nlohmann::json> params) {
    return JsonRpcNotification{"2.0", std::move(method), std::move(params)};
  }
  std::string to_text() const {
    nlohmann::ordered_json j;
    j["jsonrpc"] = jsonrpc;
    j["method"] = method;
    if (params) j["params"] = *params;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

// result and error are independent optionals; success and failure each set exactly one, but the
// struct itself does not enforce that.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  JsonRpcId id;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(JsonRpcId id, nlohmann::json result) {
    return JsonRpcResponse{"2.0", std::move(id), std::move(result), std::nullopt};
  }
  static JsonRpcResponse failure(JsonRpcId id, int64_t code, std::string message) {
    return JsonRpcResponse{"2.0", std::move(id), std::nullopt, JsonRpcError{code, std::move(message), std::nullopt}};
  }
  std::string to_text() const {
    nlohmann::ordered_json j;
    j["jsonrpc"] = jsonrpc;
    j["id"] = id_json(id);
    if (result) j["result"] = *result;
    if (error) {
      nlohmann::ordered_json e;
      e["code"] = error->code;
      e["message"] = error->message;
      if (error->data) e["data"] = *error->data;
      j["error"] = e;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Checks run in order, so the first missing or mistyped field decides the error text.
  static util::Expected<JsonRpcResponse> from_json(const nlohmann::json& v) {
    if (!v.is_object()) return util::unexpected("invalid type, expected struct JsonRpcResponse");
    auto jr = v.find("jsonrpc");
    if (jr == v.end()) return util::unexpected("missing field `jsonrpc`");
    if (!jr->is_string()) return util::unexpected("invalid type, expected a string");
    auto idv = v.find("id");
    if (idv == v.end()) return util::unexpected("missing field `id`");
    auto id = read_id(*idv);
    if (!id) return util::unexpected("data did not match any variant of untagged enum JsonRpcId");
    JsonRpcResponse r{jr->get<std::string>(), *id, std::nullopt, std::nullopt};
    // A null counts as absent: {"jsonrpc":"2.0","id":1,"result":null} yields a response with
    // neither result nor error.
    if (auto it = v.find("result"); it != v.end() && !it->is_null()) r.result = *it;
    if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
      // The order matters: contains must come before the const operator[], which is undefined for
      // a missing key.
      if (!it->is_object() || !it->contains("code") || !(*it)["code"].is_number_integer() ||
          !it->contains("message") || !(*it)["message"].is_string()) {
        return util::unexpected("invalid type, expected struct JsonRpcError");
      }
      r.error = JsonRpcError{(*it)["code"].get<int64_t>(), (*it)["message"].get<std::string>(), std::nullopt};
    }
    return r;
  }
  static util::Expected<JsonRpcResponse> from_text(std::string_view text) {
    // With exceptions off, bad JSON gives a discarded value, which must be caught before from_json
    // looks at it.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return util::unexpected("expected value");
    return from_json(v);
  }
};

}  // namespace quorvel::core::mcp::types

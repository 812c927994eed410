#pragma once
// The JSON-RPC 2.0 envelope of every MCP exchange, and the system's error codes.
//
//   auto req = JsonRpcRequest::make(1, "tools/list");
//   std::string line = util::json::write(req);   // {"jsonrpc":"2.0","id":1,"method":"tools/list"}
//   auto resp = util::json::read<JsonRpcResponse>(line_from_server);  // Expected<JsonRpcResponse>
//   auto id = util::json::from_value<JsonRpcId>(request_value["id"]);
//
// Written compact in declared order, absent optional members left out (a present null
// "result" is written as null). Read strictly from text: keys in any order, unknown keys
// skipped, a repeated field fails ("duplicate field `method`"), "missing field `id`",
// "trailing characters", "recursion limit exceeded" at 128 levels; an optional member given
// as null is absent. "jsonrpc" is kept as given and not checked; a response with both or
// neither of "result" and "error" is read and written as it is.
//
// Plain values; safe to copy and hand between threads.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json_record.hpp"

namespace quorvel::core::mcp::types {

using Json = util::json::Json;

// A request id: a signed 64-bit integer or a string, never null. The integer 5 and the
// string "5" are different ids (they compare and hash differently).
class JsonRpcId {
 public:
  JsonRpcId() = default;  // the integer 0
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonRpcId(I i) : v_(static_cast<std::int64_t>(i)) {}
  JsonRpcId(std::string s) : v_(std::move(s)) {}
  JsonRpcId(const char* s) : v_(std::string(s)) {}

  bool is_integer() const { return v_.index() == 0; }
  bool is_string() const { return v_.index() == 1; }
  // Precondition: the matching is_*() holds.
  std::int64_t integer() const { return std::get<0>(v_); }
  const std::string& string() const { return std::get<1>(v_); }
  const std::variant<std::int64_t, std::string>& value() const { return v_; }

  // Its JSON text: 7 or "7".
  std::string to_text() const;

  friend bool operator==(const JsonRpcId&, const JsonRpcId&) = default;

 private:
  std::variant<std::int64_t, std::string> v_;
};

// Reads an integer in the signed 64-bit range, else a string; anything else fails with
// "data did not match any variant of untagged enum JsonRpcId".
util::json::Status json_read(const util::json::Input& in, JsonRpcId& out);
void json_write(util::json::Sink& out, const JsonRpcId& id);

// The id of `message` when it is an answer (an object with an "id" and no "method"),
// found in one walk without parsing the rest: a transport picks the answer to a request
// out of the server's requests and notifications without reading them whole.
std::optional<JsonRpcId> answer_id(std::string_view message);

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

struct JsonRpcRequest {
  std::string jsonrpc;
  JsonRpcId id;
  std::string method;
  std::optional<Json> params;

  // "jsonrpc" "2.0" with an integer id.
  static JsonRpcRequest make(std::int64_t id, std::string method, std::optional<Json> params = std::nullopt);

  friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&) = default;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  JsonRpcId id;
  std::optional<Json> result;
  std::optional<JsonRpcError> error;

  // "result" set to `result` (a null result too), no "error".
  static JsonRpcResponse success(JsonRpcId id, Json result);
  // "error" {code, message} without "data", no "result".
  static JsonRpcResponse failure(JsonRpcId id, std::int64_t code, std::string message);

  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};

struct JsonRpcNotification {
  std::string jsonrpc;
  std::string method;
  std::optional<Json> params;

  static JsonRpcNotification make(std::string method, std::optional<Json> params = std::nullopt);

  friend bool operator==(const JsonRpcNotification&, const JsonRpcNotification&) = default;
};

inline auto json_schema(util::json::Tag<JsonRpcError>) {
  namespace j = util::json;
  return j::record<JsonRpcError>("JsonRpcError",
                                 j::required("code", &JsonRpcError::code),
                                 j::required("message", &JsonRpcError::message),
                                 j::optional("data", &JsonRpcError::data));
}

inline auto json_schema(util::json::Tag<JsonRpcRequest>) {
  namespace j = util::json;
  return j::record<JsonRpcRequest>("JsonRpcRequest",
                                   j::required("jsonrpc", &JsonRpcRequest::jsonrpc),
                                   j::required("id", &JsonRpcRequest::id),
                                   j::required("method", &JsonRpcRequest::method),
                                   j::optional("params", &JsonRpcRequest::params));
}

inline auto json_schema(util::json::Tag<JsonRpcResponse>) {
  namespace j = util::json;
  return j::record<JsonRpcResponse>("JsonRpcResponse",
                                    j::required("jsonrpc", &JsonRpcResponse::jsonrpc),
                                    j::required("id", &JsonRpcResponse::id),
                                    j::optional("result", &JsonRpcResponse::result),
                                    j::optional("error", &JsonRpcResponse::error));
}

inline auto json_schema(util::json::Tag<JsonRpcNotification>) {
  namespace j = util::json;
  return j::record<JsonRpcNotification>("JsonRpcNotification",
                                        j::required("jsonrpc", &JsonRpcNotification::jsonrpc),
                                        j::required("method", &JsonRpcNotification::method),
                                        j::optional("params", &JsonRpcNotification::params));
}

// JSON-RPC error codes used across the system.
namespace error_code {
inline constexpr std::int64_t parse_error = -32700;       // the request body is not JSON
inline constexpr std::int64_t method_not_found = -32601;  // method not served
inline constexpr std::int64_t invalid_params = -32602;    // bad or missing params
inline constexpr std::int64_t internal_error = -32603;    // failure while serving a request
inline constexpr std::int64_t builtin_tool_failed = -32000;   // a built-in server's tool call failed
inline constexpr std::int64_t tool_call_refused = -32001;     // denied, timed out or approval channel closed
inline constexpr std::int64_t resource_read_failed = -32002;  // reading a resource failed
}  // namespace error_code

// The error texts that go with the codes.
namespace error_text {
inline constexpr std::string_view parse_error = "Parse error";
inline constexpr std::string_view params_required = "params 필요";
// "Method not found: {method}" (relay), the method cut to an excerpt of 128 bytes.
std::string method_not_found(std::string_view method);
// "지원하지 않는 메서드: {method}" (transport for built-in servers).
std::string unsupported_method(std::string_view method);
// "잘못된 파라미터: {reader error}".
std::string invalid_params(std::string_view reader_error);
// "리소스 읽기 실패: {routing error}".
std::string resource_read_failed(std::string_view routing_error);
}  // namespace error_text

}  // namespace quorvel::core::mcp::types

template <>
struct std::hash<quorvel::core::mcp::types::JsonRpcId> {
  std::size_t operator()(const quorvel::core::mcp::types::JsonRpcId& id) const noexcept {
    return std::hash<std::variant<std::int64_t, std::string>>{}(id.value());
  }
};

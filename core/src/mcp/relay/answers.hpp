#pragma once
// The relay's answers before they become HTTP: plain refusals and JSON-RPC results and errors.
//
// Pure functions, safe from any thread.
#include "mcp/types/jsonrpc.hpp"
#include "util/json_writer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core::mcp::relay {

// An answer before it becomes HTTP: the status and the body; `json` adds the headers
// Content-Type "application/json" and Access-Control-Allow-Origin "http://localhost".
// A large part of the body made once for many answers (a tool list) may sit between
// `body` and `tail` as `shared`, written from where it is.
struct HttpAnswer {
  unsigned status = 200;
  std::string body;
  bool json = true;
  std::shared_ptr<const std::string> shared;
  std::string tail;

  // The whole body as one text.
  std::string text() const { return shared ? body + *shared + tail : body + tail; }
};

// The body, compact.
HttpAnswer json_response(unsigned status, const util::json::Json& body);
// The plain refusal body {"error":"<text>"}.
HttpAnswer error_response(unsigned status, std::string_view text);
// {"jsonrpc":"2.0","id":<id or null>,"error":{"code":..,"message":..}} with status 200.
HttpAnswer jsonrpc_error_response(const std::optional<types::JsonRpcId>& id, std::int64_t code,
                                  std::string_view message);
// {"jsonrpc":"2.0","id":<id or null>,"result":<value, keys sorted>} with status 200.
HttpAnswer jsonrpc_result_response(const std::optional<types::JsonRpcId>& id, const util::json::Json& result);
// The same with the result given as its JSON text, which the answer shares.
HttpAnswer jsonrpc_result_response(const std::optional<types::JsonRpcId>& id,
                                   std::shared_ptr<const std::string> result_text);
// 202 with no body and neither JSON header.
HttpAnswer accepted_response();

}  // namespace quorvel::core::mcp::relay

#pragma once
// What one line of a stdio MCP server's output is, decided without the pipes: the
// reader hands over each line as read (its line feed optional) and acts on the kind.
//
// Pure function, safe from any thread.
#include "mcp/types/jsonrpc.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace quorvel::core::mcp::transport::stdio_line {

// Bytes that are not UTF-8: the stream is unusable and the reader stops.
struct InvalidUtf8 {};
// Only white space: skipped.
struct Blank {};
// A request of the server to the client ("roots/list", say): it gets an answer.
struct ServerRequest {
  types::JsonRpcId id;
  std::string method;
};
// Anything else, trimmed (for the log).
struct Unknown {
  std::string text;
};

using Line = std::variant<InvalidUtf8, Blank, ServerRequest, types::JsonRpcResponse, types::JsonRpcNotification, Unknown>;

// A message with a "method" and a usable "id" is a request; then a response, then a
// notification; the text around the message may hold any Unicode white space.
Line classify(std::string_view raw);

}  // namespace quorvel::core::mcp::transport::stdio_line

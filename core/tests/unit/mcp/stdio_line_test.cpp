// The kinds of a stdio server's output lines, without a process or pipes.
#include "mcp/transport/stdio_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace sl = quorvel::core::mcp::transport::stdio_line;
namespace types = quorvel::core::mcp::types;

// "kind detail" of a line, for the table.
std::string kind(const sl::Line& l) {
  // std::get_if gives null unless the line holds that alternative, so at most one of these
  // branches can return.
  if (auto* r = std::get_if<sl::ServerRequest>(&l)) return "request " + r->id.to_text() + " " + r->method;
  // Text form keeps the quotes of a string id, so id "a" reads as response "a" while the number 1
  // reads as response 1.
  if (auto* r = std::get_if<types::JsonRpcResponse>(&l)) return "response " + r->id.to_text() + (r->error ? " error" : "");
  if (auto* n = std::get_if<types::JsonRpcNotification>(&l)) return "notification " + n->method;
  if (auto* u = std::get_if<sl::Unknown>(&l)) return "unknown " + u->text;
  // "invalid" is the fallback: an alternative added to sl::Line without a branch here would also
  // print as "invalid".
  return std::holds_alternative<sl::Blank>(l) ? "blank" : "invalid";
}

TEST(StdioLine, KindsTable) {
  // Unknown text is expected trimmed of Unicode white space too, such as U+00A0 and U+3000. One
  // malformed byte makes the whole line invalid: 0xFF never occurs in UTF-8, and E2 82 is a
  // three-byte character cut short.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", "response 1"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"error\":{\"code\":-1,\"message\":\"m\"}}", "response \"a\" error"},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"roots/list\"}\r\n", "request 7 roots/list"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n", "notification notifications/message"},
      // No usable id: not a request, so read as a notification.
      {"{\"jsonrpc\":\"2.0\",\"id\":{\"x\":1},\"method\":\"m\"}", "notification m"},
      {" \t\xC2\xA0\xE2\x80\x83\n", "blank"},
      {"", "blank"},
      {"\xC2\xA0 Server ready \xE3\x80\x80\n", "unknown Server ready"},
      {"[1,2]\n", "unknown [1,2]"},
      {"{\"jsonrpc\":\"2.0\"}", "unknown {\"jsonrpc\":\"2.0\"}"},
      {"{\"id\":1,\"result\":", "unknown {\"id\":1,\"result\":"},
      {"\xFF{\"id\":1}\n", "invalid"},
      {"data \xE2\x82\n", "invalid"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(kind(sl::classify(raw)), want) << raw;
}

}  // namespace

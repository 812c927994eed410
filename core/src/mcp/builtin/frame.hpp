#pragma once
// What the built-in MCP servers share: their initialize answers, the argument readers,
// the one-text result, and the dispatch on the tool name.
//
//   auto q = builtin::read_text(args, "query");
//   if (!q) co_return builtin::missing_argument("query", "가");  // "잘못된 인자: query가 필요합니다"
//   auto n = builtin::read_count(args, "max_results").value_or(10);
//   co_return builtin::text_result("...");
//
// Safe from any thread.
#include "mcp/transport/builtin.hpp"
#include "mcp/types/initialize.hpp"
#include "mcp/types/tools.hpp"
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::core::mcp::builtin {

using transport::BuiltinHandlerError;
using transport::ToolArguments;
using types::Json;
using ToolOutcome = util::Expected<types::ToolCallResult, BuiltinHandlerError>;

inline constexpr std::string_view kServerVersion = "0.2.13";

// serverInfo names and instructions of the built-in servers (the dashes are U+2014).
namespace info {
inline constexpr std::string_view github_name = "GitHub (내장)";
inline constexpr std::string_view github_instructions = "Quorvel 내장 GitHub MCP 서버 — Personal Access Token 기반 인증";
inline constexpr std::string_view jira_name = "Jira (내장)";
inline constexpr std::string_view jira_instructions = "Quorvel 내장 Jira MCP 서버 — Basic Auth (email:token) 기반 인증";
inline constexpr std::string_view notion_name = "Notion (내장)";
inline constexpr std::string_view notion_instructions = "Quorvel 내장 Notion MCP 서버 — Integration Token 기반 인증";
inline constexpr std::string_view slack_name = "Slack (내장)";
inline constexpr std::string_view slack_instructions = "Quorvel 내장 Slack MCP 서버 — Bot Token 기반 인증";
inline constexpr std::string_view fetch_name = "HTTP Fetch (내장)";
inline constexpr std::string_view fetch_instructions = "Quorvel 내장 HTTP Fetch MCP 서버";
inline constexpr std::string_view system_name = "System Tools (내장)";
inline constexpr std::string_view system_instructions = "Quorvel 내장 시스템 유틸리티 MCP 서버";
}  // namespace info

// protocolVersion "2025-03-26", tools capability alone (listChanged false), version
// "0.2.13", the given name and instructions.
types::InitializeResult server_info(std::string_view name, std::string_view instructions);

// A catalogue entry with its title and all four hints set.
struct Hints {
  bool read_only;
  bool destructive;
  bool idempotent;
  bool open_world;
};
types::ToolDefinition tool_definition(std::string_view name, std::string_view description, Json input_schema,
                                      std::string_view title, Hints hints);

// Parts of an input schema: {"type":…,"description":…} (with "default"), and
// {"properties":…,"required":[…],"type":"object"}, "required" written even when empty.
Json schema_property(std::string_view type, std::string_view description);
Json schema_property(std::string_view type, std::string_view description, Json default_value);
Json object_schema(Json properties, std::initializer_list<std::string_view> required);
// A string argument, and a number argument (with its default).
Json text_arg(std::string_view description);
Json count_arg(std::string_view description);
Json count_arg(std::string_view description, int default_value);

// The hints of the catalogues' tools: read-only, creating, updating, deleting.
inline constexpr Hints kReading{true, false, true, true};
inline constexpr Hints kCreating{false, false, false, true};
inline constexpr Hints kUpdating{false, false, true, true};
inline constexpr Hints kDeleting{false, true, true, true};

// A text argument: only a JSON string counts (the empty string included).
std::optional<std::string> read_text(const ToolArguments& args, std::string_view name);
// A count: only a JSON integer of at least 0 that fits in 64 bits unsigned; a negative
// number, one written with a fraction or exponent (5.0), or any other type is absent.
std::optional<std::uint64_t> read_count(const ToolArguments& args, std::string_view name);

// The error of an absent required argument: InvalidArgs "<name><particle> 필요합니다".
util::Unexpected<BuiltinHandlerError> missing_argument(std::string_view name, std::string_view particle);
// The error of a tool name the server does not have: UnknownTool with the name.
util::Unexpected<BuiltinHandlerError> unknown_tool(std::string_view name);

types::ToolCallResult text_result(std::string text, bool is_error = false);

// Tool dispatch: the operation whose name equals `name` byte for byte, else UnknownTool.
template <class H>
using ToolOperation = boost::asio::awaitable<ToolOutcome> (H::*)(ToolArguments) const;

template <class H>
boost::asio::awaitable<ToolOutcome> dispatch_tool(const H* handler,
                                                  std::span<const std::pair<std::string_view, ToolOperation<H>>> tools,
                                                  std::string name, ToolArguments arguments) {
  for (const auto& [tool_name, op] : tools) {
    if (tool_name != name) continue;
    auto call = (handler->*op)(std::move(arguments));
    ToolOutcome r = co_await std::move(call);
    co_return r;
  }
  co_return unknown_tool(name);
}

}  // namespace quorvel::core::mcp::builtin

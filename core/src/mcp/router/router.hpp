#pragma once
// Finds the running server that serves a tool, prompt or resource by its bare name or
// uri and forwards the call to it. A name offered by several servers is never an
// error: a WARN names the servers and the first in the registry's walk order is used.
//
// No state and no lock. call_tool, get_prompt and read_resource resolve at once, while
// the caller holds the registry's lock, and return an operation that no longer touches
// the registry: the caller may release the lock before awaiting it.
#include "mcp/registry/registry.hpp"
#include "util/json_record.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace quorvel::core::mcp::router {

struct RoutedTool {
  std::string serverId;
  std::string serverName;
  types::ToolDefinition tool;
};
struct RoutedPrompt {
  std::string serverId;
  std::string serverName;
  types::PromptDefinition prompt;
};

inline auto json_schema(util::json::Tag<RoutedTool>) {
  namespace j = util::json;
  return j::record<RoutedTool>("RoutedTool", j::required("serverId", &RoutedTool::serverId),
                               j::required("serverName", &RoutedTool::serverName),
                               j::required("tool", &RoutedTool::tool));
}
inline auto json_schema(util::json::Tag<RoutedPrompt>) {
  namespace j = util::json;
  return j::record<RoutedPrompt>("RoutedPrompt", j::required("serverId", &RoutedPrompt::serverId),
                                 j::required("serverName", &RoutedPrompt::serverName),
                                 j::required("prompt", &RoutedPrompt::prompt));
}

struct McpRouterError {
  enum class Kind { ToolNotFound, ResourceNotFound, PromptNotFound, Registry };
  Kind kind;
  std::string text;  // the name or uri, or the registry error's display text

  std::string display() const;
};

class McpRouter {
 public:
  template <class T>
  using Result = util::Expected<T, McpRouterError>;

  static std::vector<RoutedTool> list_all_tools(const registry::McpRegistry& reg);
  static std::vector<RoutedPrompt> list_all_prompts(const registry::McpRegistry& reg);
  static Result<std::string> resolve_tool(const registry::McpRegistry& reg, const std::string& name);

  static boost::asio::awaitable<Result<types::ToolCallResult>> call_tool(const registry::McpRegistry& reg,
                                                                         std::string name,
                                                                         transport::ToolArguments arguments);
  static boost::asio::awaitable<Result<types::PromptGetResult>> get_prompt(
      const registry::McpRegistry& reg, std::string name, std::map<std::string, std::string> arguments);
  static boost::asio::awaitable<Result<types::ResourceReadResult>> read_resource(const registry::McpRegistry& reg,
                                                                                 std::string uri);
};

}  // namespace quorvel::core::mcp::router

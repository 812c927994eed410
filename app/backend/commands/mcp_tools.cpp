// What the running MCP servers offer: every tool and prompt with its server, and a tool
// call by bare name. The registry's lock is held only to find the server; the call
// itself runs without it, so it never holds up the other MCP commands.
#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "commands/mcp_access.hpp"
#include "commands/page_events.hpp"
#include "mcp/router/router.hpp"
#include "util/json_record.hpp"

namespace quorvel::app::commands {

namespace {

using core::mcp::router::McpRouter;
using core::util::unexpected;

struct CallToolArgs {
  std::string toolName;
  core::mcp::transport::ToolArguments arguments;
};

template <class T>
CommandResult dynamic(const T& value) {
  try {
    return RawJson::of(core::util::json::to_value(value));
  } catch (const std::exception& e) {
    return unexpected(std::string("직렬화 실패: ") + e.what());
  }
}

// Every tool or prompt of every running server, with its server.
template <auto List>
boost::asio::awaitable<CommandResult> list_routed(CommandContext context, NoArgs) {
  auto op = mcp_registry(context.state);
  auto registry = co_await std::move(op);
  auto op2 = registry->lock();
  auto reg = co_await std::move(op2);
  auto listed = List(*reg);
  reg.unlock();
  co_return dynamic(listed);
}

boost::asio::awaitable<CommandResult> mcp_call_tool(CommandContext context, CallToolArgs args) {
  auto op = mcp_registry(context.state);
  auto registry = co_await std::move(op);
  auto op2 = registry->lock();
  auto reg = co_await std::move(op2);
  // Resolves the server now; the returned call no longer touches the registry.
  auto call = McpRouter::call_tool(*reg, args.toolName, std::move(args.arguments));
  reg.unlock();
  auto result = co_await std::move(call);
  if (!result) {
    std::string text = result.error().display();
    context.events->emit_all(events::kMcpToolError,
                             RawJson::of(nlohmann::json{{"error", text}, {"tool_name", args.toolName}}));
    co_return unexpected(std::move(text));
  }
  co_return dynamic(*result);
}

}  // namespace

void register_mcp_tool_commands(Registry& registry) {
  registry.add_task<NoArgs>("mcp_list_tools", {}, &list_routed<&McpRouter::list_all_tools>,
                            shape::of<std::vector<core::mcp::router::RoutedTool>>());
  registry.add_task<NoArgs>("mcp_list_prompts", {}, &list_routed<&McpRouter::list_all_prompts>,
                            shape::of<std::vector<core::mcp::router::RoutedPrompt>>());
  registry.add_task<CallToolArgs>(
      "mcp_call_tool", {arg("toolName", &CallToolArgs::toolName), arg("arguments", &CallToolArgs::arguments)},
      &mcp_call_tool, shape::of<core::mcp::types::ToolCallResult>());
}

}  // namespace quorvel::app::commands

/*
 * Maps a bare tool, prompt or resource name to a server id through the registry's listings, passes
 * the call on, and turns registry and client errors into McpRouterError. The three forwarding
 * functions are plain functions rather than coroutines, so the lookup, its log line and a
 * not-found decision happen during the call itself. What they return is an awaitable from
 * fail_now, forward or read_on, which take their arguments by value because their bodies first run
 * when awaited.
 */
#include "mcp/router/router.hpp"

#include "util/log.hpp"

namespace quorvel::core::mcp::router {

namespace asio = boost::asio;
using registry::McpRegistry;
using registry::McpRegistryError;
using util::unexpected;

namespace {

util::log::Logger& logger() { return util::log::Logger::get("quorvel_core::mcp::router"); }

McpRouterError wrap(const McpRegistryError& e) { return {McpRouterError::Kind::Registry, e.display()}; }

// The id stands in for the name when there is no client or it holds no server info, so a listing
// entry is not lost for want of a name.
std::string server_name(const McpRegistry& reg, const std::string& id) {
  auto c = reg.get_client(id);
  auto info = c ? c->server_info() : std::nullopt;
  return info ? info->name : id;
}

template <class T>
asio::awaitable<McpRouter::Result<T>> fail_now(McpRouterError e) {
  co_return unexpected(std::move(e));
}

template <class T>
asio::awaitable<McpRouter::Result<T>> forward(asio::awaitable<McpRegistry::Result<T>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(wrap(r.error()));
  // The two Result types differ in their error type, so the value is moved out and wrapped again
  // instead of returning r itself.
  co_return std::move(*r);
}

asio::awaitable<McpRouter::Result<types::ResourceReadResult>> read_on(client::McpClient::Ptr c, std::string uri) {
  auto r = co_await c->read_resource(std::move(uri));
  // Wrapped as a registry error of kind Client first, so the text is built by the registry's
  // display, as in forward.
  if (!r) co_return unexpected(wrap(McpRegistryError{McpRegistryError::Kind::Client, r.error().display()}));
  co_return std::move(*r);
}

}  // namespace

std::string McpRouterError::display() const {
  switch (kind) {
    case Kind::ToolNotFound: return "도구를 찾을 수 없습니다: " + text;
    case Kind::ResourceNotFound: return "리소스를 찾을 수 없습니다: " + text;
    case Kind::PromptNotFound: return "프롬프트를 찾을 수 없습니다: " + text;
    case Kind::Registry: return "레지스트리 에러: " + text;
  }
  return {};
}

std::vector<RoutedTool> McpRouter::list_all_tools(const McpRegistry& reg) {
  std::vector<RoutedTool> out;
  // Nothing is merged by name here: if two servers list the same tool, both entries are kept and
  // serverId tells them apart.
  for (auto& [id, tool] : reg.all_tools()) out.push_back(RoutedTool{id, server_name(reg, id), std::move(tool)});
  return out;
}

std::vector<RoutedPrompt> McpRouter::list_all_prompts(const McpRegistry& reg) {
  std::vector<RoutedPrompt> out;
  for (auto& [id, p] : reg.all_prompts()) out.push_back(RoutedPrompt{id, server_name(reg, id), std::move(p)});
  return out;
}

McpRouter::Result<std::string> McpRouter::resolve_tool(const McpRegistry& reg, const std::string& name) {
  std::vector<std::string> ids = reg.servers_offering_tool(name);
  if (ids.empty()) return unexpected(McpRouterError{McpRouterError::Kind::ToolNotFound, name});
  if (ids.size() > 1) {
    logger().warn("도구 이름 충돌, 첫 번째 서버 사용", {{"tool", name}, {"servers", util::json::write(ids)}});
  }
  return ids.front();
}

asio::awaitable<McpRouter::Result<types::ToolCallResult>> McpRouter::call_tool(const McpRegistry& reg,
                                                                                std::string name,
                                                                                transport::ToolArguments arguments) {
  auto server = resolve_tool(reg, name);
  if (!server) return fail_now<types::ToolCallResult>(std::move(server.error()));
  // Logged before the forwarding line, which moves name away.
  logger().info("MCP 도구 실행", {{"tool", name}, {"server", *server}});
  return forward(reg.call_tool(*server, std::move(name), std::move(arguments)));
}

asio::awaitable<McpRouter::Result<types::PromptGetResult>> McpRouter::get_prompt(
    const McpRegistry& reg, std::string name, std::map<std::string, std::string> arguments) {
  auto server = reg.find_server_for_prompt(name);
  if (!server) return fail_now<types::PromptGetResult>(McpRouterError{McpRouterError::Kind::PromptNotFound, name});
  logger().info("MCP 프롬프트 가져오기", {{"prompt", name}, {"server", *server}});
  return forward(reg.get_prompt(*server, std::move(name), std::move(arguments)));
}

asio::awaitable<McpRouter::Result<types::ResourceReadResult>> McpRouter::read_resource(const McpRegistry& reg,
                                                                                        std::string uri) {
  // Looked up in place: a copy of every server's lists per read costs what they hold.
  std::optional<std::string> server;
  reg.for_each_resource([&](const std::string& id, const types::ResourceDefinition& r) {
    // The walk goes on after a match, so the !server test is what keeps the first one: when
    // servers a and b both list the uri, b must not overwrite a.
    if (!server && r.uri == uri) server = id;
  });
  auto c = server ? reg.get_client(*server) : nullptr;
  // A null client is reported in the same way as a uri that no server lists.
  if (!c) return fail_now<types::ResourceReadResult>(McpRouterError{McpRouterError::Kind::ResourceNotFound, uri});
  logger().info("MCP 리소스 읽기", {{"uri", uri}, {"server", *server}});
  return read_on(std::move(c), std::move(uri));
}

}  // namespace quorvel::core::mcp::router

// The relay switch: first the MCP servers that are due, then the relay itself; its
// status and its stop.
//
// Server starts can each take seconds (a child's handshake, an HTTP endpoint), so they
// run holding only the registry: the supervisor is locked to copy its handles and again
// for the relay start, never across a start, so other commands and terminal output do
// not wait on them. A stop that comes meanwhile wins: the start then opens no listener.
#include "commands/commands.hpp"
#include "credential/service_tokens.hpp"
#include "oauth/manager.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <array>
#include <string>

namespace quorvel::app::commands {

namespace {

auto& relay_logger() { return core::util::log::Logger::get("quorvel_app_lib::commands"); }

struct ServerPair {
  const char* key;  // the scope word, or the service id of the token file
  const char* server_id;
};
constexpr std::array<ServerPair, 3> kGoogleScopeServers{{
    {"gmail", "gmail-builtin"}, {"calendar", "calendar-builtin"}, {"drive", "drive-builtin"}}};
constexpr std::array<ServerPair, 4> kTokenServers{{
    {"slack", "slack-builtin"}, {"github", "github-builtin"}, {"notion", "notion-builtin"}, {"jira", "jira-builtin"}}};

constexpr const char* kStartCancelled = "릴레이 시작 취소됨: 시작 중에 중지 요청이 들어왔습니다";

using SharedRegistry = std::shared_ptr<core::util::Locked<core::mcp::registry::McpRegistry>>;

bool path_present(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool scope_granted(const std::vector<std::string>& scopes, std::string_view word) {
  if (scopes.empty()) return true;
  for (const auto& s : scopes) {
    if (s.find(word) != std::string::npos) return true;
  }
  return false;
}

// A server already running is left alone; a failed start is logged (`kind` names the
// servers in the line) and does not stop the others.
boost::asio::awaitable<void> start_unless_running(SharedRegistry registry, std::string id, std::string kind) {
  auto lock = registry->lock();
  auto reg = co_await std::move(lock);
  const bool running = reg->is_server_running(id);
  reg.unlock();
  if (running) co_return;
  auto start = core::mcp::registry::start_server(registry, id);
  auto r = co_await std::move(start);
  if (!r) relay_logger().warn(fmt::format("{} 서버 시작 실패 ({}): {}", kind, id, r.error().display()));
}

boost::asio::awaitable<void> start_google_servers(SharedRegistry registry,
                                                  std::shared_ptr<core::oauth::OAuthManager> oauth) {
  // The status reads the token file.
  auto read = [oauth] { return oauth->status("google"); };
  auto status_op = core::util::run_blocking(std::move(read));
  auto status = co_await std::move(status_op);
  if (!status || !status->connected) co_return;
  for (const auto& [word, id] : kGoogleScopeServers) {
    if (!scope_granted(status->granted_scopes, word)) continue;
    auto start = start_unless_running(registry, id, "Google MCP");
    co_await std::move(start);
  }
}

boost::asio::awaitable<void> start_token_servers(SharedRegistry registry) {
  for (const auto& [service, id] : kTokenServers) {
    auto path = core::credential::service_token_path(service);
    if (!path || !path_present(*path)) continue;
    auto start = start_unless_running(registry, id, "MCP");
    co_await std::move(start);
  }
}

boost::asio::awaitable<CommandResult> mcp_start_relay(CommandContext ctx, NoArgs) {
  auto first = ctx.state.core->lock();
  auto core = co_await std::move(first);
  SharedRegistry registry = core->mcp_registry;
  std::shared_ptr<core::oauth::OAuthManager> oauth = core->oauth_manager;
  const std::uint64_t stops_before = core->mcp_relay.stop_count;
  core.unlock();

  {
    auto start = core::mcp::registry::start_auto_servers(registry);
    co_await std::move(start);
  }
  auto google = start_google_servers(registry, oauth);
  co_await std::move(google);
  auto tokens = start_token_servers(registry);
  co_await std::move(tokens);

  // The relay is started only under the supervisor's lock.
  auto again = ctx.state.core->lock();
  auto relay_core = co_await std::move(again);
  if (relay_core->mcp_relay.stop_count != stops_before) {
    relay_core.unlock();
    relay_logger().info(kStartCancelled);
    co_return core::util::unexpected(std::string(kStartCancelled));
  }
  auto start = relay_core->mcp_relay.start(registry, relay_core->event_bus.sender(), relay_core->policy_engine,
                                           relay_core->agent_bridge, relay_core->audit_logger);
  auto port = co_await std::move(start);
  relay_core.unlock();
  if (!port) co_return core::util::unexpected(port.error().display());
  co_return RawJson::of(nlohmann::json(*port));
}

boost::asio::awaitable<CommandResult> mcp_relay_status(CommandContext ctx, NoArgs) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  nlohmann::json status{{"port", core->mcp_relay.port}, {"running", core->mcp_relay.shutdown_tx.has_value()}};
  core.unlock();
  co_return RawJson::of(status);
}

// The listener and every open connection of the run close; tokens and waiting approvals
// of the run are forgotten.
boost::asio::awaitable<CommandResult> mcp_stop_relay(CommandContext ctx, NoArgs) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  core->mcp_relay.stop();
  core.unlock();
  co_return RawJson::null();
}

}  // namespace

void register_relay_commands(Registry& registry) {
  registry.add_task<NoArgs>("mcp_start_relay", {}, &mcp_start_relay, shape::number());
  registry.add_task<NoArgs>(
      "mcp_relay_status", {}, &mcp_relay_status,
      shape::record({shape::field("port", shape::number()), shape::field("running", shape::boolean())}));
  registry.add_task<NoArgs>("mcp_stop_relay", {}, &mcp_stop_relay, shape::null());
}

}  // namespace quorvel::app::commands

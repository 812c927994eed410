// The OAuth account for the page: its state, the sign-in (oauth_connect, which for
// Google also brings the Gmail, Calendar and Drive servers up) and the sign-out
// (oauth_disconnect, which takes them out of the registry first).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "commands/mcp_access.hpp"
#include "commands/page_events.hpp"
#include "oauth/manager.hpp"
#include "util/blocking.hpp"
#include "util/log.hpp"

namespace quorvel::app::commands {

namespace {

struct ProviderArgs {
  std::string provider;
};

core::util::log::Logger& oauth_log() { return core::util::log::Logger::get("quorvel_app_lib::commands"); }

// The manager's handle, taken under AppState and used after releasing it: the manager
// has no lock and no mutable state, so a status read runs beside a sign-in.
boost::asio::awaitable<std::shared_ptr<core::oauth::OAuthManager>> oauth_manager(AppState state) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  std::shared_ptr<core::oauth::OAuthManager> manager = core->oauth_manager;
  core.unlock();
  co_return manager;
}

boost::asio::awaitable<CommandResult> oauth_status(CommandContext context, ProviderArgs args) {
  auto op = oauth_manager(context.state);
  auto manager = co_await std::move(op);
  // The token file is read anew each time: on the blocking pool.
  auto read = [manager, provider = std::move(args.provider)] { return manager->status(provider); };
  auto op2 = core::util::run_blocking(std::move(read));
  auto status = co_await std::move(op2);
  if (!status) co_return core::util::unexpected(status.error().display());
  co_return RawJson{core::util::json::write(*status)};
}

boost::asio::awaitable<CommandResult> oauth_list_providers(CommandContext context, NoArgs) {
  auto op = oauth_manager(context.state);
  auto manager = co_await std::move(op);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, name] : manager->list_providers()) list.push_back({{"displayName", name}, {"id", id}});
  co_return RawJson::of(list);
}

struct GoogleServer {
  core::mcp::types::McpServerConfig (*config)();
  const char* start_failed;
};

const GoogleServer kGoogleServers[] = {
    {&core::oauth::OAuthManager::gmail_mcp_server_config, "Gmail MCP 서버 시작 실패: {}"},
    {&core::oauth::OAuthManager::calendar_mcp_server_config, "Calendar MCP 서버 시작 실패: {}"},
    {&core::oauth::OAuthManager::drive_mcp_server_config, "Drive MCP 서버 시작 실패: {}"},
};

boost::asio::awaitable<CommandResult> oauth_connect(CommandContext context, ProviderArgs args) {
  auto op = oauth_manager(context.state);
  auto manager = co_await std::move(op);
  // No lock is held while the user signs in.
  auto sign_in = manager->connect(args.provider);
  auto tokens = co_await std::move(sign_in);
  if (!tokens) {
    std::string text = tokens.error().display();
    context.events->emit_all(events::kOAuthError,
                             RawJson::of(nlohmann::json{{"error", text}, {"provider", args.provider}}));
    co_return core::util::unexpected(std::move(text));
  }
  context.events->emit_all(events::kOAuthConnected, RawJson::of(nlohmann::json{{"email", tokens->email.value_or("")},
                                                                               {"provider", args.provider}}));
  if (args.provider != "google") co_return RawJson::null();
  auto op2 = mcp_registry(context.state);
  auto registry = co_await std::move(op2);
  // The three start one after another, none with the registry held across its start;
  // their events go out after them.
  std::vector<std::string> started;
  for (const auto& server : kGoogleServers) {
    core::mcp::types::McpServerConfig config = server.config();
    std::string id = config.id;
    auto op3 = registry->lock();
    auto reg = co_await std::move(op3);
    if (!reg->get_client(id)) (void)reg->register_server(std::move(config));
    reg.unlock();
    auto start = core::mcp::registry::start_server(registry, id);
    auto result = co_await std::move(start);
    if (result) started.push_back(std::move(id));
    else oauth_log().warn(fmt::format(fmt::runtime(server.start_failed), result.error().display()));
  }
  for (const auto& id : started)
    context.events->emit_all(events::kMcpServerStarted, RawJson::of(nlohmann::json{{"serverId", id}}));
  co_return RawJson::null();
}

boost::asio::awaitable<CommandResult> oauth_disconnect(CommandContext context, ProviderArgs args) {
  auto op = mcp_registry(context.state);
  auto registry = co_await std::move(op);
  // Whatever the provider: the Google servers leave the registry, all results ignored.
  // No server's shutdown is awaited with the registry held.
  for (const auto& server : kGoogleServers) {
    std::string id = server.config().id;
    auto unregister = core::mcp::registry::unregister(registry, id);
    (void)co_await std::move(unregister);
  }
  auto op3 = oauth_manager(context.state);
  auto manager = co_await std::move(op3);
  auto sign_out = manager->disconnect(args.provider);
  auto done = co_await std::move(sign_out);
  if (!done) co_return core::util::unexpected(done.error().display());
  context.events->emit_all(events::kOAuthDisconnected, RawJson::of(nlohmann::json{{"provider", args.provider}}));
  co_return RawJson::null();
}

}  // namespace

void register_oauth_commands(Registry& registry) {
  registry.add_task<ProviderArgs>("oauth_connect", {arg("provider", &ProviderArgs::provider)}, &oauth_connect,
                                  shape::null());
  registry.add_task<ProviderArgs>("oauth_disconnect", {arg("provider", &ProviderArgs::provider)}, &oauth_disconnect,
                                  shape::null());
  registry.add_task<ProviderArgs>(
      "oauth_status", {arg("provider", &ProviderArgs::provider)}, &oauth_status,
      shape::either({shape::record({shape::field("status", shape::one_of({"disconnected"}))}),
                     shape::record({shape::field("status", shape::one_of({"connected"})),
                                    shape::field("email", shape::string()), shape::field("expires_at", shape::number()),
                                    shape::field("granted_scopes", shape::array(shape::string()))})}));
  registry.add_task<NoArgs>(
      "oauth_list_providers", {}, &oauth_list_providers,
      shape::array(shape::record({shape::field("displayName", shape::string()), shape::field("id", shape::string())})));
}

}  // namespace quorvel::app::commands

// The OAuth account state for the page: read only (sign-in and sign-out are the
// oauth_connect and oauth_disconnect commands).
#include "commands/commands.hpp"
#include "oauth/manager.hpp"
#include "util/blocking.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::app::commands {

namespace {

struct StatusArgs {
  std::string provider;
};

// The manager's handle, taken under AppState and used after releasing it: the manager
// has no lock and no mutable state, so a status read runs beside a sign-in.
boost::asio::awaitable<std::shared_ptr<core::oauth::OAuthManager>> oauth_manager(AppState state) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  std::shared_ptr<core::oauth::OAuthManager> manager = core->oauth_manager;
  core.unlock();
  co_return manager;
}

boost::asio::awaitable<CommandResult> oauth_status(CommandContext context, StatusArgs args) {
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

}  // namespace

void register_oauth_commands(Registry& registry) {
  registry.add_task<StatusArgs>("oauth_status", {arg("provider", &StatusArgs::provider)}, &oauth_status);
  registry.add_task<NoArgs>("oauth_list_providers", {}, &oauth_list_providers);
}

}  // namespace quorvel::app::commands

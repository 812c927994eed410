// Application information for the page's about views.
#include "commands/commands.hpp"

#include <boost/asio/awaitable.hpp>

namespace quorvel::app::commands {

namespace {

// The program's version, the same text its built-in MCP servers report.
constexpr const char* kVersion = QUORVEL_VERSION;

boost::asio::awaitable<CommandResult> get_app_info(CommandContext, NoArgs) {
  nlohmann::ordered_json info = {{"version", kVersion}};
  co_return RawJson::of(info);
}

}  // namespace

void register_app_commands(Registry& registry) {
  registry.add_task<NoArgs>("get_app_info", {}, &get_app_info,
                            shape::record({shape::field("version", shape::string())}));
}

}  // namespace quorvel::app::commands

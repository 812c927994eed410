#include "app/builtin_servers.hpp"

namespace quorvel::core::app {

std::vector<std::shared_ptr<mcp::transport::BuiltinHandler>> make_builtin_handlers(
    const std::shared_ptr<oauth::OAuthManager>& oauth) {
  (void)oauth;  // the Google handlers hold it
  std::vector<std::shared_ptr<mcp::transport::BuiltinHandler>> handlers;
  // Each built-in server adds its one handlers.push_back(...) here, in the order above.
  return handlers;
}

}  // namespace quorvel::core::app

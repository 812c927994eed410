#include "app/builtin_servers.hpp"

#include "mcp/builtin/fetch.hpp"
#include "mcp/builtin/github.hpp"
#include "mcp/builtin/jira.hpp"
#include "mcp/builtin/notion.hpp"
#include "mcp/builtin/slack.hpp"
#include "mcp/builtin/system.hpp"

namespace quorvel::core::app {

std::vector<std::shared_ptr<mcp::transport::BuiltinHandler>> make_builtin_handlers(
    boost::asio::any_io_executor ex, const std::shared_ptr<oauth::OAuthManager>& oauth) {
  (void)oauth;  // the Google handlers will hold it
  namespace b = mcp::builtin;
  std::vector<std::shared_ptr<mcp::transport::BuiltinHandler>> handlers;
  handlers.push_back(std::make_shared<b::SystemHandler>());
  handlers.push_back(std::make_shared<b::FetchHandler>(ex));
  handlers.push_back(std::make_shared<b::SlackHandler>(ex));
  handlers.push_back(std::make_shared<b::NotionHandler>(ex));
  handlers.push_back(std::make_shared<b::JiraHandler>(ex));
  handlers.push_back(std::make_shared<b::GitHubHandler>(ex));
  return handlers;
}

}  // namespace quorvel::core::app

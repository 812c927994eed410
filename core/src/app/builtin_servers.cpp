/*
 * Builds the handler list in one pass: one set of Google API options is filled from the sign-in
 * provider first, then handed to the three Google handlers along with the shared manager. The
 * other handlers take at most the executor. Nothing is registered here; the caller does that with
 * the returned vector.
 */
#include "app/builtin_servers.hpp"

#include "mcp/builtin/calendar.hpp"
#include "mcp/builtin/drive.hpp"
#include "mcp/builtin/fetch.hpp"
#include "mcp/builtin/github.hpp"
#include "mcp/builtin/gmail.hpp"
#include "mcp/builtin/jira.hpp"
#include "mcp/builtin/notion.hpp"
#include "mcp/builtin/slack.hpp"
#include "mcp/builtin/system.hpp"

namespace quorvel::core::app {

std::vector<std::shared_ptr<mcp::transport::BuiltinHandler>> make_builtin_handlers(
    boost::asio::any_io_executor ex, const std::shared_ptr<oauth::OAuthManager>& oauth) {
  namespace b = mcp::builtin;
  // The Google APIs live where the sign-in's endpoints say (a loopback fake in tests).
  b::GoogleApiOptions google;
  // The cast gives null when the provider is of another type, and the options then keep their
  // defaults. `oauth` itself is dereferenced unchecked, so it must not be null.
  if (const auto* provider = dynamic_cast<const oauth::GoogleOAuthProvider*>(oauth->provider("google"))) {
    google.gmail_host = provider->options().endpoints.gmail_api;
    google.api_host = provider->options().endpoints.api;
    google.http.ca_file = provider->options().ca_file;
  }
  std::vector<std::shared_ptr<mcp::transport::BuiltinHandler>> handlers;
  handlers.push_back(std::make_shared<b::GmailHandler>(ex, oauth, google));
  handlers.push_back(std::make_shared<b::CalendarHandler>(ex, oauth, google));
  handlers.push_back(std::make_shared<b::DriveHandler>(ex, oauth, google));
  handlers.push_back(std::make_shared<b::SystemHandler>());
  handlers.push_back(std::make_shared<b::FetchHandler>(ex));
  handlers.push_back(std::make_shared<b::SlackHandler>(ex));
  handlers.push_back(std::make_shared<b::NotionHandler>(ex));
  handlers.push_back(std::make_shared<b::JiraHandler>(ex));
  handlers.push_back(std::make_shared<b::GitHubHandler>(ex));
  return handlers;
}

}  // namespace quorvel::core::app

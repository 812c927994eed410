#pragma once
// The one object through which the rest of the program reaches OAuth: the token store,
// the registered providers (Google, under "google"), the account status for the page
// and the configurations of the nine built-in MCP servers.
//
//   auto oauth = std::make_shared<OAuthManager>(data_dir);   // tokens in data_dir/oauth
//   auto s = oauth->status("google");   // Expected<OAuthStatus, OAuthError>
//   auto cfg = OAuthManager::fetch_mcp_server_config();
//
// Whether a provider is connected is not held in memory: it is the presence of its
// token file, read anew by every status. An expired access token still reports
// "connected".
//
// Thread-safety: no lock and no mutable state; shared (std::shared_ptr) by the core,
// the commands, the relay and the Google server handlers, and used from several threads
// at once. The provider table is fixed at construction.
#include "mcp/types/server.hpp"
#include "oauth/provider.hpp"
#include "oauth/store.hpp"
#include "util/expected.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::core::oauth {

class OAuthManager {
 public:
  // Creates nothing on disk; the token directory is made by the first save.
  explicit OAuthManager(const std::filesystem::path& data_dir);

  // (id, display name) of every registered provider.
  std::vector<std::pair<std::string, std::string>> list_providers() const;
  // ProviderNotFound for an unregistered id (before any file is touched); Storage with
  // the store's text for a token file that cannot be read or parsed.
  util::Expected<OAuthStatus, OAuthError> status(std::string_view provider_id) const;

  const OAuthTokenStore& store() const { return store_; }
  // The registered provider, or null.
  const OAuthProvider* provider(std::string_view provider_id) const;

  // The built-in servers' configurations, a new value each call: transport builtin with
  // the handler id, no command, arguments, environment or session id.
  static mcp::types::McpServerConfig gmail_mcp_server_config();     // "gmail-builtin", "Gmail"
  static mcp::types::McpServerConfig calendar_mcp_server_config();  // "calendar-builtin", "Google Calendar"
  static mcp::types::McpServerConfig drive_mcp_server_config();     // "drive-builtin", "Google Drive"
  static mcp::types::McpServerConfig system_mcp_server_config();    // "system-builtin", "System Tools", autoStart
  static mcp::types::McpServerConfig fetch_mcp_server_config();     // "fetch-builtin", "HTTP Fetch", autoStart
  static mcp::types::McpServerConfig slack_mcp_server_config();     // "slack-builtin", "Slack"
  static mcp::types::McpServerConfig notion_mcp_server_config();    // "notion-builtin", "Notion"
  static mcp::types::McpServerConfig jira_mcp_server_config();      // "jira-builtin", "Jira"
  static mcp::types::McpServerConfig github_mcp_server_config();    // "github-builtin", "GitHub"

  // The nine above, in the order the core registers them.
  static std::vector<mcp::types::McpServerConfig> builtin_server_configs();

 private:
  OAuthTokenStore store_;
  std::map<std::string, std::unique_ptr<OAuthProvider>, std::less<>> providers_;
};

}  // namespace quorvel::core::oauth

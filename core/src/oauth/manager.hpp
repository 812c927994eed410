#pragma once
// The one object through which the rest of the program reaches OAuth: the token store,
// the registered providers (Google, under "google"), the account status for the page
// and the configurations of the nine built-in MCP servers.
//
//   auto oauth = std::make_shared<OAuthManager>(data_dir);   // tokens in data_dir/oauth
//   auto s = oauth->status("google");   // Expected<OAuthStatus, OAuthError>
//   auto cfg = OAuthManager::fetch_mcp_server_config();
//
//   auto tokens = co_await oauth->connect("google");          // sign-in, token file, Gmail files
//   auto token = co_await oauth->ensure_valid_token("google"); // refreshed when due
//   co_await oauth->disconnect("google");                      // revoke, delete
//
// Whether a provider is connected is not held in memory: it is the presence of its
// token file, read anew by every status. An expired access token still reports
// "connected".
//
// Thread-safety: shared (std::shared_ptr) by the core, the commands, the relay and the
// Google server handlers, and used from several threads at once. The provider table is
// fixed at construction. The file steps of a refresh, a connect and a disconnect of one
// provider take that provider's async mutex and read the token file again once they
// hold it; no lock is held across a request to the provider or while a user signs in.
// Concurrent due calls share one refresh; a refresh that ends after a disconnect (or a
// new connect) is dropped instead of being saved, and one that ends after a disconnect
// revokes the access token it got.
#include "mcp/types/server.hpp"
#include "oauth/google.hpp"
#include "oauth/provider.hpp"
#include "oauth/store.hpp"
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::core::oauth {

struct OAuthOptions {
  // Google's endpoints, the sign-in page's opener, the sign-in limit and the clock
  // (which also decides when a token is due).
  GoogleOptions google;
};

class OAuthManager {
 public:
  // A token is refreshed when this many seconds or fewer of its life remain.
  static constexpr std::uint64_t kRefreshMargin = 300;

  // Creates nothing on disk; the token directory is made by the first save.
  explicit OAuthManager(const std::filesystem::path& data_dir, OAuthOptions options = {});
  ~OAuthManager();

  // (id, display name) of every registered provider.
  std::vector<std::pair<std::string, std::string>> list_providers() const;
  // ProviderNotFound for an unregistered id (before any file is touched); Storage with
  // the store's text for a token file that cannot be read or parsed.
  util::Expected<OAuthStatus, OAuthError> status(std::string_view provider_id) const;

  // Signs in, saves the tokens and, for "google", writes the Gmail compatibility files
  // (when those fail, the saved token file is removed again and the new tokens are
  // revoked). A token file that cannot be read is set aside first. Errors:
  // ProviderNotFound, the sign-in's, Storage.
  boost::asio::awaitable<OAuthResult<OAuthTokens>> connect(std::string provider_id);
  // Deletes the token file and, for "google", the Gmail token file, then revokes the
  // tokens the file held (access token first; results ignored). Errors:
  // ProviderNotFound, Storage (the tokens are still revoked).
  boost::asio::awaitable<OAuthResult<void>> disconnect(std::string provider_id);
  // The access token to use now: the stored one, or a refreshed one (saved, and for
  // "google" written to the Gmail token file) when kRefreshMargin seconds or fewer
  // remain and a refresh token is held.
  boost::asio::awaitable<OAuthResult<std::string>> ensure_valid_token(std::string provider_id);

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
  struct TokenState;
  std::uint64_t now() const;
  bool due(const OAuthTokens& tokens) const;
  OAuthResult<OAuthTokens> load_stored(const std::string& provider_id) const;
  // The leader's part of a shared refresh.
  boost::asio::awaitable<OAuthResult<std::string>> refresh_stored(std::string provider_id);
  // Revokes the access token, then the refresh token when there is one; results ignored.
  static boost::asio::awaitable<void> revoke_all(const OAuthProvider* provider, OAuthTokens tokens);

  OAuthOptions options_;
  OAuthTokenStore store_;
  std::map<std::string, std::unique_ptr<OAuthProvider>, std::less<>> providers_;
  // One per provider, made with the table and never changed.
  std::map<std::string, std::unique_ptr<TokenState>, std::less<>> token_states_;
};

}  // namespace quorvel::core::oauth

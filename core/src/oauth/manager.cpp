#include "oauth/manager.hpp"

#include "oauth/google.hpp"

namespace quorvel::core::oauth {
namespace {

mcp::types::McpServerConfig builtin_config(std::string id, std::string name, std::string handler_id,
                                           bool auto_start) {
  mcp::types::McpServerConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.transport = mcp::types::BuiltinTransport{std::move(handler_id)};
  c.autoStart = auto_start;
  return c;
}

}  // namespace

OAuthManager::OAuthManager(const std::filesystem::path& data_dir) : store_(data_dir / "oauth") {
  auto google = std::make_unique<GoogleOAuthProvider>();
  std::string id(google->id());
  providers_.emplace(std::move(id), std::move(google));
}

std::vector<std::pair<std::string, std::string>> OAuthManager::list_providers() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, p] : providers_) out.emplace_back(std::string(p->id()), std::string(p->display_name()));
  return out;
}

const OAuthProvider* OAuthManager::provider(std::string_view provider_id) const {
  auto it = providers_.find(provider_id);
  return it == providers_.end() ? nullptr : it->second.get();
}

util::Expected<OAuthStatus, OAuthError> OAuthManager::status(std::string_view provider_id) const {
  if (!provider(provider_id)) return util::unexpected(OAuthError::provider_not_found(std::string(provider_id)));
  auto tokens = store_.load(provider_id);
  if (!tokens) return util::unexpected(OAuthError::storage(std::move(tokens.error())));
  if (!*tokens) return OAuthStatus::disconnected();
  return OAuthStatus::connected_with(**tokens);
}

mcp::types::McpServerConfig OAuthManager::gmail_mcp_server_config() {
  return builtin_config("gmail-builtin", "Gmail", "gmail", false);
}
mcp::types::McpServerConfig OAuthManager::calendar_mcp_server_config() {
  return builtin_config("calendar-builtin", "Google Calendar", "calendar", false);
}
mcp::types::McpServerConfig OAuthManager::drive_mcp_server_config() {
  return builtin_config("drive-builtin", "Google Drive", "drive", false);
}
mcp::types::McpServerConfig OAuthManager::system_mcp_server_config() {
  return builtin_config("system-builtin", "System Tools", "system", true);
}
mcp::types::McpServerConfig OAuthManager::fetch_mcp_server_config() {
  return builtin_config("fetch-builtin", "HTTP Fetch", "fetch", true);
}
mcp::types::McpServerConfig OAuthManager::slack_mcp_server_config() {
  return builtin_config("slack-builtin", "Slack", "slack", false);
}
mcp::types::McpServerConfig OAuthManager::notion_mcp_server_config() {
  return builtin_config("notion-builtin", "Notion", "notion", false);
}
mcp::types::McpServerConfig OAuthManager::jira_mcp_server_config() {
  return builtin_config("jira-builtin", "Jira", "jira", false);
}
mcp::types::McpServerConfig OAuthManager::github_mcp_server_config() {
  return builtin_config("github-builtin", "GitHub", "github", false);
}

std::vector<mcp::types::McpServerConfig> OAuthManager::builtin_server_configs() {
  return {gmail_mcp_server_config(),  calendar_mcp_server_config(), drive_mcp_server_config(),
          system_mcp_server_config(), fetch_mcp_server_config(),    slack_mcp_server_config(),
          notion_mcp_server_config(), jira_mcp_server_config(),     github_mcp_server_config()};
}

}  // namespace quorvel::core::oauth

#pragma once
// The built-in "gmail" server: search mail, read one message, list the labels, on the
// Gmail API v1 of the signed-in Google account. Read-only.
//
// Thread-safety: see google.hpp.
#include "mcp/builtin/google.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::core::mcp::builtin {

class GmailHandler : public GoogleHandler {
 public:
  static constexpr std::string_view kBasePath = "/gmail/v1/users/me";

  GmailHandler(boost::asio::any_io_executor ex, std::shared_ptr<oauth::OAuthManager> oauth,
               GoogleApiOptions options = {})
      : GoogleHandler(ex, std::move(oauth), std::move(options)) {}

  std::string id() const override { return "gmail"; }
  types::InitializeResult server_info() const override;
  std::vector<types::ToolDefinition> list_tools() const override;
  boost::asio::awaitable<ToolOutcome> call_tool(std::string name, ToolArguments arguments) override;

  boost::asio::awaitable<ToolOutcome> gmail_search(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> gmail_read(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> gmail_list_labels(ToolArguments arguments) const;

  // The first text/plain (or text/html) part in depth-first order whose data is strict
  // unpadded base64url of valid UTF-8.
  static std::optional<std::string> extract_body_text(const Json& part);
  static std::optional<std::string> extract_body_html(const Json& part);

 private:
  // `path` (already encoded) after the user's base.
  boost::asio::awaitable<ApiAnswer> api_get(std::string path, util::SecretString token) const;
};

}  // namespace quorvel::core::mcp::builtin

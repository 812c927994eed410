#pragma once
// The built-in "github" server: repository and issue searches, one issue with its
// comments, a new issue, a repository's pull requests, on the GitHub REST API with the
// personal access token of ~/.quorvel/github-token.txt (read at every call).
//
// Thread-safety: no state beyond the shared client; any number of calls at once.
#include "mcp/builtin/web_api.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <string>
#include <vector>

namespace quorvel::core::mcp::builtin {

class GitHubHandler : public transport::BuiltinHandler {
 public:
  static constexpr std::string_view kBaseUrl = "https://api.github.com";

  // The client sends the user agent "quorvel"; `options` may add test settings.
  explicit GitHubHandler(boost::asio::any_io_executor ex, std::string base_url = std::string(kBaseUrl),
                         util::http::ClientOptions options = {});

  std::string id() const override { return "github"; }
  types::InitializeResult server_info() const override;
  std::vector<types::ToolDefinition> list_tools() const override;
  boost::asio::awaitable<ToolOutcome> call_tool(std::string name, ToolArguments arguments) override;

  boost::asio::awaitable<ToolOutcome> github_search_repos(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> github_search_issues(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> github_get_issue(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> github_create_issue(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> github_list_prs(ToolArguments arguments) const;

  static util::Expected<util::SecretString, BuiltinHandlerError> read_token();

 private:
  // GET /search/<endpoint> with the call's query and max_results.
  boost::asio::awaitable<ApiAnswer> search(std::string endpoint, ToolArguments arguments) const;
  util::http::Request request(util::http::Method method, const util::SecretString& token,
                              const std::string& path) const;

  util::http::Client client_;
  std::string base_url_;
};

}  // namespace quorvel::core::mcp::builtin

#pragma once
// The built-in "jira" server: JQL search, one issue, a new issue, an issue's summary and
// description, a new comment, on the Jira Cloud REST API v3 of the site named in
// ~/.quorvel/jira-config.json (read at every call), with Basic authentication.
//
// The credentials go only to an https site, or to http on a loopback host.
//
// Thread-safety: no state beyond the shared client; any number of calls at once.
#include "mcp/builtin/web_api.hpp"
#include "util/json_record.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <string>
#include <vector>

namespace quorvel::core::mcp::builtin {

struct JiraConfig {
  std::string url;
  std::string email;
  std::string token;
};

inline auto json_schema(util::json::Tag<JiraConfig>) {
  namespace j = util::json;
  return j::record<JiraConfig>("JiraConfig", j::required("url", &JiraConfig::url),
                               j::required("email", &JiraConfig::email), j::required("token", &JiraConfig::token))
      .accept_array(j::ArrayForm::exact);
}

class JiraHandler : public transport::BuiltinHandler {
 public:
  explicit JiraHandler(boost::asio::any_io_executor ex, util::http::ClientOptions options = {})
      : client_(ex, std::move(options)) {}

  std::string id() const override { return "jira"; }
  types::InitializeResult server_info() const override;
  std::vector<types::ToolDefinition> list_tools() const override;
  boost::asio::awaitable<ToolOutcome> call_tool(std::string name, ToolArguments arguments) override;

  boost::asio::awaitable<ToolOutcome> jira_search_issues(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> jira_get_issue(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> jira_create_issue(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> jira_update_issue(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> jira_add_comment(ToolArguments arguments) const;

  // Internal without a home directory or for a file that is not a configuration;
  // AuthRequired when there is no readable file.
  static util::Expected<JiraConfig, BuiltinHandlerError> read_config();

 private:
  // One request to <url><path> with the account's Basic authorization; `body` is sent
  // as JSON. `read_answer` false: a success answer's body is not read.
  boost::asio::awaitable<ApiAnswer> send(util::http::Method method, JiraConfig config, std::string path,
                                         std::optional<Json> body, bool read_answer = true) const;

  util::http::Client client_;
};

}  // namespace quorvel::core::mcp::builtin

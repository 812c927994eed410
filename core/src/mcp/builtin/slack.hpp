#pragma once
// The built-in "slack" server: send a message (also as a thread reply), search messages,
// list channels, read a thread or a channel's history, on the Slack Web API with the bot
// token of ~/.quorvel/slack-token.txt (read at every call).
//
// Thread-safety: no state beyond the shared client; any number of calls at once.
#include "mcp/builtin/web_api.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <string>
#include <vector>

namespace quorvel::core::mcp::builtin {

class SlackHandler : public transport::BuiltinHandler {
 public:
  static constexpr std::string_view kBaseUrl = "https://slack.com/api";

  explicit SlackHandler(boost::asio::any_io_executor ex, std::string base_url = std::string(kBaseUrl),
                        util::http::ClientOptions options = {})
      : client_(ex, std::move(options)), base_url_(std::move(base_url)) {}

  std::string id() const override { return "slack"; }
  types::InitializeResult server_info() const override;
  std::vector<types::ToolDefinition> list_tools() const override;
  boost::asio::awaitable<ToolOutcome> call_tool(std::string name, ToolArguments arguments) override;

  boost::asio::awaitable<ToolOutcome> slack_send_message(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> slack_search_messages(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> slack_list_channels(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> slack_read_thread(ToolArguments arguments) const;

  static util::Expected<util::SecretString, BuiltinHandlerError> read_token();
  // The answer itself when its "ok" is true, else Api "Slack API 오류: <error>".
  static ApiAnswer check_slack_response(Json answer);

 private:
  boost::asio::awaitable<ApiAnswer> send(util::http::Method method, util::SecretString token, std::string path,
                                         std::optional<Json> body) const;
  boost::asio::awaitable<ApiAnswer> api_get(util::SecretString token, std::string path) const;
  boost::asio::awaitable<ApiAnswer> api_post(util::SecretString token, std::string path, Json body) const;

  util::http::Client client_;
  std::string base_url_;
};

}  // namespace quorvel::core::mcp::builtin

#pragma once
// The built-in "notion" server: search, read a page with its blocks, create a page in a
// database, change a page's properties, on the Notion API (version 2022-06-28) with the
// integration token of ~/.quorvel/notion-token.txt (read at every call).
//
// Thread-safety: no state beyond the shared client; any number of calls at once.
#include "mcp/builtin/web_api.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <string>
#include <vector>

namespace quorvel::core::mcp::builtin {

class NotionHandler : public transport::BuiltinHandler {
 public:
  static constexpr std::string_view kBaseUrl = "https://api.notion.com/v1";

  explicit NotionHandler(boost::asio::any_io_executor ex, std::string base_url = std::string(kBaseUrl),
                         util::http::ClientOptions options = {})
      : client_(ex, std::move(options)), base_url_(std::move(base_url)) {}

  std::string id() const override { return "notion"; }
  types::InitializeResult server_info() const override;
  std::vector<types::ToolDefinition> list_tools() const override;
  boost::asio::awaitable<ToolOutcome> call_tool(std::string name, ToolArguments arguments) override;

  boost::asio::awaitable<ToolOutcome> notion_search(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> notion_read_page(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> notion_create_page(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> notion_update_page(ToolArguments arguments) const;

  static util::Expected<util::SecretString, BuiltinHandlerError> read_token();
  // A 32-byte ASCII id without "-" in the 8-4-4-4-12 form; any other id unchanged.
  static std::string database_id(const std::string& parent_id);

 private:
  boost::asio::awaitable<ApiAnswer> send(util::http::Method method, util::SecretString token, std::string path,
                                         std::optional<Json> body) const;

  util::http::Client client_;
  std::string base_url_;
};

}  // namespace quorvel::core::mcp::builtin

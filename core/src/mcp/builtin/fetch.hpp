#pragma once
// The built-in "fetch" server: a web page as text (fetch_url) and a JSON API call
// (fetch_json), at whatever http or https address the call names.
//
// One HTTP client serves every call: a 30 s limit per request, at most 10 redirects,
// no User-Agent, "Accept: */*" unless a request names its own, and responses no larger
// than peer::kFetchBodyBytes (a larger body is refused like a body that broke off). The client
// itself refuses other schemes and header names or values that HTTP does not allow.
//
// Thread-safety: no state beyond the shared client; any number of calls at once.
#include "mcp/builtin/frame.hpp"
#include "util/http/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace quorvel::core::mcp::builtin {

class FetchHandler : public transport::BuiltinHandler {
 public:
  static constexpr std::size_t kMaxTextChars = 10000;

  // The client settings above.
  static util::http::ClientOptions default_options();

  explicit FetchHandler(boost::asio::any_io_executor ex) : FetchHandler(ex, default_options()) {}
  // Other settings (tests: a shorter limit, a smaller body cap).
  FetchHandler(boost::asio::any_io_executor ex, util::http::ClientOptions options) : client_(ex, std::move(options)) {}

  std::string id() const override { return "fetch"; }
  types::InitializeResult server_info() const override;
  std::vector<types::ToolDefinition> list_tools() const override;
  boost::asio::awaitable<ToolOutcome> call_tool(std::string name, ToolArguments arguments) override;

  boost::asio::awaitable<ToolOutcome> fetch_url(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> fetch_json(ToolArguments arguments) const;

 private:
  util::http::Client client_;
};

}  // namespace quorvel::core::mcp::builtin

#pragma once
// The client side of one running MCP server: the handshake, the paged listings and the
// three calls ("tools/call", "resources/read", "prompts/get") over one of the three
// transports (or one the owner supplies).
//
// Thread-safety: a connected client is shared (std::shared_ptr) and its requests may run
// concurrently from any thread: request ids come from one atomic counter and every
// transport matches answers by id. The cached lists, server info and status are guarded;
// the owner must keep the client alive until its calls have finished.
#include "mcp/transport/builtin.hpp"
#include "mcp/transport/http.hpp"
#include "mcp/transport/stdio.hpp"
#include "mcp/types/initialize.hpp"
#include "mcp/types/jsonrpc.hpp"
#include "mcp/types/prompts.hpp"
#include "mcp/types/resources.hpp"
#include "mcp/types/server.hpp"
#include "mcp/types/tools.hpp"
#include "util/expected.hpp"
#include "util/peer_limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::core::mcp::client {

inline constexpr std::string_view kClientName = "Quorvel";
inline constexpr std::string_view kClientVersion = "0.2.13";

// OverLimit: the server made the hub cross `bound`. Its display is the one of the error
// that met it: an HTTP answer's (a message's bounds; a stdio line past them ends the
// transport, so its requests fail as closed) or an unexpected response's (a list's).
struct McpClientError {
  enum class Kind { Stdio, Http, Builtin, Initialization, Server, UnexpectedResponse, Serialization, OverLimit };
  Kind kind;
  std::string text;   // the wrapped error's display text, or the payload text
  int64_t code = 0;   // Server only
  peer::Bound bound{};  // OverLimit only

  std::string display() const;
  static McpClientError init(std::string t) { return {Kind::Initialization, std::move(t)}; }
  static McpClientError unexpected_response(std::string t) { return {Kind::UnexpectedResponse, std::move(t)}; }
  static McpClientError over_limit(peer::Bound b, std::string t) { return {Kind::OverLimit, std::move(t), 0, b}; }
};

struct ClientOptions {
  transport::StdioOptions stdio;
  transport::HttpOptions http;
  // A whole list's bound in bytes; tests cross a small one instead of sending 64 MiB.
  std::size_t max_list_bytes = peer::kListBytes;
  // All running servers' lists together (the registry checks it as a server starts).
  std::size_t max_all_lists_bytes = peer::kAllListsBytes;
};

// A transport the owner makes itself (tests drive the client over a scripted peer with
// one); its failures are already the client's own errors. Same thread-safety as the others.
class CustomTransport {
 public:
  virtual ~CustomTransport() = default;
  virtual boost::asio::awaitable<util::Expected<types::JsonRpcResponse, McpClientError>> send_request(
      types::JsonRpcRequest request) = 0;
  virtual boost::asio::awaitable<util::Expected<void, McpClientError>> send_notification(
      types::JsonRpcNotification notification) = 0;
};

using Transport = std::variant<transport::StdioTransport, transport::HttpTransport, transport::BuiltinTransport,
                               std::shared_ptr<CustomTransport>>;

class ListBudget;  // what one list may make the hub hold, page by page

class McpClient {
 public:
  template <class T>
  using Result = util::Expected<T, McpClientError>;
  using Ptr = std::shared_ptr<McpClient>;

  // Stdio and HTTP configurations; the client returned is running with its lists filled.
  static boost::asio::awaitable<Result<Ptr>> connect(boost::asio::any_io_executor ex, types::McpServerConfig config,
                                                     ClientOptions options = {});
  static boost::asio::awaitable<Result<Ptr>> connect_builtin(types::McpServerConfig config,
                                                             std::shared_ptr<transport::BuiltinHandler> handler);
  // What connect() does once it has its transport: the handshake and the listings.
  static boost::asio::awaitable<Result<Ptr>> connect_over(types::McpServerConfig config, Transport transport,
                                                          std::size_t max_list_bytes = peer::kListBytes);

  McpClient(types::McpServerConfig config, Transport transport);

  boost::asio::awaitable<Result<void>> initialize();
  boost::asio::awaitable<Result<void>> refresh_tools();
  boost::asio::awaitable<Result<void>> refresh_resources();
  boost::asio::awaitable<Result<void>> refresh_prompts();

  boost::asio::awaitable<Result<types::ToolCallResult>> call_tool(std::string name, transport::ToolArguments arguments);
  // The same call, with the result as the JSON text of its dynamic value (keys in
  // ascending order), checked as call_tool checks it but never built as one value: for
  // passing a result on. Its text is shared, not copied, by whoever holds it.
  boost::asio::awaitable<Result<std::shared_ptr<const std::string>>> call_tool_text(std::string name,
                                                                                     transport::ToolArguments arguments);
  boost::asio::awaitable<Result<types::ResourceReadResult>> read_resource(std::string uri);
  boost::asio::awaitable<Result<types::PromptGetResult>> get_prompt(std::string name,
                                                                    std::map<std::string, std::string> arguments);
  boost::asio::awaitable<void> disconnect();

  static Result<void> check_error(const types::JsonRpcResponse& response);
  // The transport ended by itself (a stdio server exited), or an HTTP server's answer
  // crossed a cap: the status becomes the error and the lists are emptied, so nothing is
  // offered from it any more.
  void transport_ended(const McpClientError& error);
  // Running: connected, and its transport has not ended.
  bool is_running() const;
  types::McpServerInfo to_info() const;

  const types::McpServerConfig& config() const { return config_; }
  std::vector<types::ToolDefinition> tools() const;
  // Changes whenever the tool list may have: (this client, its list's version). No two
  // clients of one process share the first.
  std::pair<std::uint64_t, std::uint64_t> tools_stamp() const;
  // The same for the resource and prompt lists.
  std::pair<std::uint64_t, std::uint64_t> resources_stamp() const;
  std::pair<std::uint64_t, std::uint64_t> prompts_stamp() const;
  // The bytes its three lists keep, as their bounds count them.
  std::size_t list_bytes() const;
  // Runs f on the tool list in place, under the client's lock: for lookups made on every
  // call, which need no copy. f must not call back into the client.
  template <class F>
  decltype(auto) with_tools(F&& f) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(std::as_const(tools_));
  }
  // The same for the resource and prompt lists.
  template <class F>
  decltype(auto) with_resources(F&& f) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(std::as_const(resources_));
  }
  template <class F>
  decltype(auto) with_prompts(F&& f) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(std::as_const(prompts_));
  }
  std::vector<types::ResourceDefinition> resources() const;
  std::vector<types::PromptDefinition> prompts() const;
  std::optional<types::ServerInfo> server_info() const;
  std::optional<types::ServerCapabilities> capabilities() const;
  types::McpServerStatus status() const;
  Transport& transport() { return transport_; }

  boost::asio::awaitable<Result<types::JsonRpcResponse>> send_request(types::JsonRpcRequest request);
  // The answer's JSON text, unparsed where the transport allows.
  boost::asio::awaitable<Result<std::string>> send_request_text(types::JsonRpcRequest request);
  boost::asio::awaitable<Result<void>> send_notification(types::JsonRpcNotification notification);

 private:
  int64_t take_id() { return next_id_.fetch_add(1); }
  McpClientError http_failed(const transport::HttpTransportError& e);
  template <class Page, class Item>
  boost::asio::awaitable<Result<std::vector<Item>>> list_pages(std::string method, std::vector<Item> Page::*member);
  // One "tools/list" page read from its text, each tool on its own, into `budget`.
  boost::asio::awaitable<Result<types::ToolsListResult>> tools_page(std::optional<std::string> cursor,
                                                                    ListBudget* budget);
  // A message's text as a response; `path` leads to an array whose elements go to
  // on_element one at a time (see util::json::parse_streaming).
  Result<types::JsonRpcResponse> read_streamed(const std::string& text, std::span<const std::string_view> path,
                                               const std::function<void()>& on_array,
                                               const std::function<bool(types::Json&&)>& on_element) const;

  types::McpServerConfig config_;
  Transport transport_;
  std::size_t max_list_bytes_ = peer::kListBytes;
  std::atomic<int64_t> next_id_{1};
  mutable std::mutex mu_;
  std::vector<types::ToolDefinition> tools_;
  const std::uint64_t serial_;
  std::uint64_t tools_version_ = 0;
  std::vector<types::ResourceDefinition> resources_;
  std::uint64_t resources_version_ = 0;
  std::vector<types::PromptDefinition> prompts_;
  std::uint64_t prompts_version_ = 0;
  std::optional<types::ServerInfo> server_info_;
  std::optional<types::ServerCapabilities> capabilities_;
  types::McpServerStatus status_{types::McpServerStatus::State::starting, {}};
};

}  // namespace quorvel::core::mcp::client

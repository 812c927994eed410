#pragma once
// Every configured MCP server, every built-in handler and every running client.
//
// The registry has no lock of its own; its owner keeps it behind one asynchronous mutex
// and every operation runs with that held. start_server, stop_server and unregister hold
// it across their waits. call_tool and get_prompt only look the client up while the
// caller holds the lock: they are plain functions that find the client at once and
// return an operation that no longer touches the registry, so the caller can release
// the lock before awaiting it. Calls to different servers, and concurrent calls to one
// server, then run concurrently.
//
// Walk order (listings, the first server offering a tool or prompt) is the ascending
// order of server ids, the same for tools, prompts and the read-only question.
#include "mcp/client/client.hpp"
#include "mcp/transport/builtin.hpp"
#include "mcp/types/server.hpp"
#include "util/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::core::mcp::registry {

struct McpRegistryError {
  enum class Kind { NotFound, AlreadyRegistered, AlreadyRunning, Client };
  Kind kind;
  std::string text;  // the server id, or the client error's display text

  std::string display() const;
};

class McpRegistry {
 public:
  template <class T>
  using Result = util::Expected<T, McpRegistryError>;

  explicit McpRegistry(boost::asio::any_io_executor ex, client::ClientOptions options = {});

  boost::asio::awaitable<Result<void>> start_server(std::string id);
  // Starts every configuration marked autoStart; each failure (an already running
  // server included) is an ERROR line, and the next one is tried.
  boost::asio::awaitable<void> start_auto_servers();
  boost::asio::awaitable<Result<void>> stop_server(std::string id);
  boost::asio::awaitable<Result<types::McpServerConfig>> unregister(std::string id);

  // (`register` is a C++ keyword.)
  Result<void> register_server(types::McpServerConfig config);
  Result<void> update_config(types::McpServerConfig config);
  void load_configs(std::vector<types::McpServerConfig> configs);
  void register_builtin_handler(std::shared_ptr<transport::BuiltinHandler> handler);

  std::vector<types::McpServerConfig> configs() const;
  client::McpClient::Ptr get_client(const std::string& id) const;
  bool is_server_running(const std::string& id) const;
  std::vector<types::McpServerInfo> list_servers() const;
  std::vector<std::pair<std::string, types::ToolDefinition>> all_tools() const;
  std::vector<std::pair<std::string, types::PromptDefinition>> all_prompts() const;
  std::optional<bool> is_tool_readonly(const std::string& name) const;
  // The running servers offering a tool of that name, in walk order (once per such tool).
  std::vector<std::string> servers_offering_tool(const std::string& name) const;
  std::optional<std::string> find_server_for_prompt(const std::string& name) const;

  // The client is found now; the returned operation runs without the registry.
  boost::asio::awaitable<Result<types::ToolCallResult>> call_tool(std::string server_id, std::string name,
                                                                  transport::ToolArguments arguments) const;
  boost::asio::awaitable<Result<types::PromptGetResult>> get_prompt(
      std::string server_id, std::string name, std::map<std::string, std::string> arguments) const;

  // The running clients in walk order (the router reads them).
  const std::map<std::string, client::McpClient::Ptr>& clients() const { return clients_; }

 private:
  boost::asio::any_io_executor ex_;
  client::ClientOptions options_;
  std::map<std::string, client::McpClient::Ptr> clients_;
  std::map<std::string, types::McpServerConfig> configs_;
  std::map<std::string, std::shared_ptr<transport::BuiltinHandler>> handlers_;
};

}  // namespace quorvel::core::mcp::registry

#pragma once
// Every configured MCP server, every built-in handler and every running client.
//
// The registry has no lock of its own; its owner keeps it behind one asynchronous mutex
// and every operation runs with that held. No wait on a server happens under it: the
// shared-registry functions below (start_server, stop_server, unregister,
// start_auto_servers) take what they need under the lock, release it for the handshake,
// the listings or the shutdown, and take it again only to store the client. The member
// coroutines of the same names are for a registry nobody else shares. call_tool and
// get_prompt only look the client up while the caller holds the lock: they return an
// operation that no longer touches the registry, so the caller can release the lock
// before awaiting it. Calls to different servers, and concurrent calls to one server,
// then run concurrently.
//
// A client whose transport ended by itself (a stdio server that exited) is no longer
// running: it offers no tools, is listed with its error, and a start replaces it.
//
// Walk order (listings, the first server offering a tool or prompt) is the built-in
// servers first, then the others, each in ascending order of server ids; the same for
// tools, prompts and the read-only question. A built-in tool's name is not taken over:
// another server's tool of a name that a registered built-in handler offers, whether its
// server runs or not, is neither listed nor found, and neither is one whose name only
// looks like it (util::name_skeleton: other case, width, invisible characters, blanks,
// confusable letters) or that holds characters showing it other than it is
// (util::name_hides_characters: bidi controls, combining marks, invisible characters).
// A built-in server's id stays its own: no other transport or handler is registered or
// stored under it.
#include "mcp/client/client.hpp"
#include "mcp/transport/builtin.hpp"
#include "mcp/types/server.hpp"
#include "util/expected.hpp"
#include "util/locked.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::core::mcp::registry {

struct McpRegistryError {
  enum class Kind { NotFound, AlreadyRegistered, AlreadyRunning, Client, BuiltinId, ListsFull };
  Kind kind;
  // The server id, the client error's display text, or (ListsFull) the server id with
  // the bytes of all lists and their bound.
  std::string text;
  // The bound a server made the hub cross: the client's (Client), or AllListsBytes
  // (ListsFull).
  std::optional<peer::Bound> bound;

  std::string display() const;
};

class McpRegistry {
 public:
  template <class T>
  using Result = util::Expected<T, McpRegistryError>;

  // What a start needs from the registry, taken under its lock.
  struct PendingStart {
    std::string id;
    types::McpServerConfig config;
    std::shared_ptr<transport::BuiltinHandler> handler;  // builtin transports
    boost::asio::any_io_executor executor;
    client::ClientOptions options;
    client::McpClient::Ptr ended;  // a client whose transport ended, to disconnect
  };
  // The checks of a start (already running or starting, no configuration, no handler);
  // the id counts as starting until finish_start.
  Result<PendingStart> begin_start(const std::string& id);
  // The handshake and listings; touches no registry.
  static boost::asio::awaitable<client::McpClient::Result<client::McpClient::Ptr>> connect(PendingStart start);
  // Stores the connected client, unless its configuration was removed meanwhile (NotFound)
  // or its lists and those of the running servers together pass
  // ClientOptions::max_all_lists_bytes (ListsFull): then the client is handed back to be
  // disconnected.
  Result<void> finish_start(const std::string& id, client::McpClient::Result<client::McpClient::Ptr> made,
                            client::McpClient::Ptr& discard);
  // Removes the configuration (NotFound when none); a running client is left alone.
  Result<types::McpServerConfig> remove_config(const std::string& id);
  // Takes the client out (NotFound when none): the caller disconnects it.
  Result<client::McpClient::Ptr> take_client(const std::string& id);

  explicit McpRegistry(boost::asio::any_io_executor ex, client::ClientOptions options = {});

  boost::asio::awaitable<Result<void>> start_server(std::string id);
  // Starts every configuration marked autoStart; each failure (an already running
  // server included) is an ERROR line, and the next one is tried.
  boost::asio::awaitable<void> start_auto_servers();
  boost::asio::awaitable<Result<void>> stop_server(std::string id);
  boost::asio::awaitable<Result<types::McpServerConfig>> unregister(std::string id);

  // (`register` is a C++ keyword.)
  // Both refuse a built-in server's id with another transport or handler (BuiltinId).
  Result<void> register_server(types::McpServerConfig config);
  Result<void> update_config(types::McpServerConfig config);
  // A built-in server's configuration (a builtin transport): its id is kept for its handler
  // from now on. A configuration stored under that id with the same transport stays as
  // stored; one with another transport or handler is replaced by this one, with a WARN.
  void register_builtin_server(types::McpServerConfig config);
  void load_configs(std::vector<types::McpServerConfig> configs);
  void register_builtin_handler(std::shared_ptr<transport::BuiltinHandler> handler);

  std::vector<types::McpServerConfig> configs() const;
  client::McpClient::Ptr get_client(const std::string& id) const;
  bool is_server_running(const std::string& id) const;
  std::vector<types::McpServerInfo> list_servers() const;
  // The tools agents are offered, in walk order, read in place (f must not call back into
  // a client): built-in servers' first, and no other server's tool of a built-in one's name.
  void for_each_offered_tool(const std::function<void(const std::string&, const types::ToolDefinition&)>& f) const;
  std::vector<std::pair<std::string, types::ToolDefinition>> all_tools() const;
  std::vector<std::pair<std::string, types::PromptDefinition>> all_prompts() const;
  // The prompts in walk order and the resources in server id order (as list_servers
  // has them), read in place; f must not call back into a client.
  void for_each_prompt(const std::function<void(const std::string&, const types::PromptDefinition&)>& f) const;
  void for_each_resource(const std::function<void(const std::string&, const types::ResourceDefinition&)>& f) const;
  std::optional<bool> is_tool_readonly(const std::string& name) const;
  // The running servers offering a tool of that name, in walk order (once per such tool):
  // only built-in ones when any of them offers it.
  std::vector<std::string> servers_offering_tool(const std::string& name) const;
  std::optional<std::string> find_server_for_prompt(const std::string& name) const;

  // The client is found now; the returned operation runs without the registry.
  boost::asio::awaitable<Result<types::ToolCallResult>> call_tool(std::string server_id, std::string name,
                                                                  transport::ToolArguments arguments) const;
  // The result as its JSON text (McpClient::call_tool_text), for passing it on.
  boost::asio::awaitable<Result<std::shared_ptr<const std::string>>> call_tool_text(
      std::string server_id, std::string name, transport::ToolArguments arguments) const;
  boost::asio::awaitable<Result<types::PromptGetResult>> get_prompt(
      std::string server_id, std::string name, std::map<std::string, std::string> arguments) const;

  // The running clients by id.
  const std::map<std::string, client::McpClient::Ptr>& clients() const { return clients_; }

 private:
  boost::asio::any_io_executor ex_;
  client::ClientOptions options_;
  std::map<std::string, client::McpClient::Ptr> clients_;
  std::map<std::string, types::McpServerConfig> configs_;
  std::map<std::string, std::shared_ptr<transport::BuiltinHandler>> handlers_;
  std::set<std::string> starting_;
  std::map<std::string, std::string> builtin_ids_;  // built-in server id -> handler id
  std::set<std::string> builtin_tool_looks_;        // skeletons of the handlers' tool names
  static constexpr std::size_t kLookAlikesKept = 4096;
  mutable std::unordered_map<std::string, bool> look_alikes_;  // name -> withheld from other servers

  bool takes_builtin_id(const types::McpServerConfig& config) const;
  // Not offered from a server that is not built in: a built-in tool's name or its look,
  // or a name hiding characters.
  bool passes_for_builtin_tool(const std::string& name) const;
};

using SharedRegistry = std::shared_ptr<util::Locked<McpRegistry>>;

// The same operations on the shared registry, never holding its lock across a wait on a
// server.
boost::asio::awaitable<McpRegistry::Result<void>> start_server(SharedRegistry registry, std::string id);
boost::asio::awaitable<McpRegistry::Result<void>> stop_server(SharedRegistry registry, std::string id);
boost::asio::awaitable<McpRegistry::Result<types::McpServerConfig>> unregister(SharedRegistry registry, std::string id);
boost::asio::awaitable<void> start_auto_servers(SharedRegistry registry);

}  // namespace quorvel::core::mcp::registry

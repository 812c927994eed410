#pragma once
// MCP servers built into the program: a BuiltinHandler answers the client's requests
// directly, in the caller's task, with no text, process or network in between.
//
// Thread-safety: a handler is shared by the registry and every client built over it and
// may be called from several tasks and threads at once; implementations must allow that.
// BuiltinTransport has no state of its own.
#include "mcp/types/initialize.hpp"
#include "mcp/types/jsonrpc.hpp"
#include "mcp/types/tools.hpp"
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::core::mcp::transport {

struct BuiltinHandlerError {
  enum class Kind { UnknownTool, InvalidArgs, Api, AuthRequired, Internal };
  Kind kind;
  std::string message;

  std::string display() const;
  static BuiltinHandlerError unknown_tool(std::string m) { return {Kind::UnknownTool, std::move(m)}; }
  static BuiltinHandlerError invalid_args(std::string m) { return {Kind::InvalidArgs, std::move(m)}; }
  static BuiltinHandlerError api(std::string m) { return {Kind::Api, std::move(m)}; }
  static BuiltinHandlerError auth_required(std::string m) { return {Kind::AuthRequired, std::move(m)}; }
  static BuiltinHandlerError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
};

using ToolArguments = std::map<std::string, types::Json>;

class BuiltinHandler {
 public:
  virtual ~BuiltinHandler() = default;
  // The handler id: a fixed text, the registry's key ("gmail", "fetch", ...).
  virtual std::string id() const = 0;
  virtual types::InitializeResult server_info() const = 0;
  virtual std::vector<types::ToolDefinition> list_tools() const = 0;
  // Runs one tool. Both arguments are handed over by value (they live in the
  // coroutine's frame). The operation may be resumed on any thread of the runtime and
  // must honour cancellation: the caller may cancel it through its cancellation slot
  // (for example by racing it against a timer) or drop it before it completes.
  virtual boost::asio::awaitable<util::Expected<types::ToolCallResult, BuiltinHandlerError>> call_tool(
      std::string name, ToolArguments arguments) = 0;
};

struct BuiltinTransportError {
  enum class Kind { Handler, Serialization, UnsupportedMethod };
  Kind kind;
  std::string text;  // for Handler: the handler error's display text

  std::string display() const;
};

class BuiltinTransport {
 public:
  explicit BuiltinTransport(std::shared_ptr<BuiltinHandler> handler) : handler_(std::move(handler)) {}

  boost::asio::awaitable<util::Expected<types::JsonRpcResponse, BuiltinTransportError>> send_request(
      types::JsonRpcRequest request);
  // "tools/call" without the JSON-RPC values around it: the handler's failure comes back
  // as the error that send_request answers with (builtin_tool_failed, its display text).
  boost::asio::awaitable<util::Expected<types::ToolCallResult, types::JsonRpcError>> call_tool(
      std::string name, ToolArguments arguments);

  const std::shared_ptr<BuiltinHandler>& handler() const { return handler_; }

 private:
  std::shared_ptr<BuiltinHandler> handler_;
};

}  // namespace quorvel::core::mcp::transport

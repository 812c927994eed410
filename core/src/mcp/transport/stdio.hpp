#pragma once
// MCP over a child process's standard streams: one JSON-RPC message per line.
//
// Three tasks serve one server: the I/O loop (sole writer of the child's stdin; takes
// requests from a bounded queue of 64 and records each one's reply slot), the stdout
// reader (splits lines and matches responses by id, in any order) and the stderr
// reader (copies every line, decoded lossily, to the log target "mcp_server_stderr",
// until the stream ends). The pending map lives on one strand; nothing else is shared.
//
// A line carrying both "method" and "id" is a request from the server: it is answered
// on stdin ({"roots": []} for "roots/list", -32601 otherwise) and never taken as a
// response. A request that times out is removed from the pending map.
//
// Thread-safety: send_request and send_notification may be called concurrently from
// any thread; shutdown and destruction by the owner only, after those calls returned.
#include "mcp/types/jsonrpc.hpp"
#include "util/child_process.hpp"
#include "util/expected.hpp"
#include "util/peer_limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::core::mcp::transport {

struct StdioTransportError {
  enum class Kind { Spawn, Serialize, ConnectionClosed, Timeout };
  Kind kind;
  std::string text;  // the payload of Spawn and Serialize

  std::string display() const;
  static StdioTransportError spawn(std::string t) { return {Kind::Spawn, std::move(t)}; }
  static StdioTransportError closed() { return {Kind::ConnectionClosed, {}}; }
  static StdioTransportError timeout() { return {Kind::Timeout, {}}; }
};

enum class StdioPipe { Stdin, Stdout, Stderr };

namespace stdio_text {
// "MCP 서버 출력의 한 줄이 한도({n}바이트)를 넘었습니다" (the error of the log line that
// ends the reader).
std::string line_too_long(std::size_t limit);
}  // namespace stdio_text

struct StdioOptions {
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(5);
  // One line of the server's output (a message); a longer one ends the transport, which
  // fails every waiting request, since the stream cannot be read on from inside a line.
  std::size_t max_line = peer::kServerMessageBytes;
  // Fault injection for tests: asked before each read or write on the child's pipes; an
  // error it returns fails that operation as if the pipe had. May be called from any
  // thread. Empty in the program.
  std::function<boost::system::error_code(StdioPipe)> pipe_fault;
};

class StdioTransport {
 public:
  static util::Expected<StdioTransport, StdioTransportError> spawn(boost::asio::any_io_executor ex, std::string command,
                                                             std::vector<std::string> args,
                                                             std::map<std::string, std::string> env,
                                                             StdioOptions options = {});

  StdioTransport(StdioTransport&&) noexcept;
  StdioTransport& operator=(StdioTransport&&) noexcept;
  ~StdioTransport();

  boost::asio::awaitable<util::Expected<types::JsonRpcResponse, StdioTransportError>> send_request(
      types::JsonRpcRequest request);
  // The same exchange, with the answer's JSON text as the server wrote it (for answers
  // that are passed on rather than looked into).
  boost::asio::awaitable<util::Expected<std::string, StdioTransportError>> send_request_text(
      types::JsonRpcRequest request);
  boost::asio::awaitable<util::Expected<void, StdioTransportError>> send_notification(
      types::JsonRpcNotification notification);
  // Closes the server's stdin, gives it the grace period to exit, then kills it.
  boost::asio::awaitable<void> shutdown();

  // Runs `hook` once when the transport ends by itself (not through shutdown); at once
  // when it has already ended. From any thread; the hook runs on the transport's strand.
  void on_end(std::function<void()> hook);

  pid_t pid() const;
  // Requests waiting for an answer (for tests of the pending map's upkeep).
  boost::asio::awaitable<size_t> pending_count();
  struct State;

 private:
  StdioTransport() = default;
  std::shared_ptr<State> state_;
  // Shared with the task that reaps a child whose transport ended by itself.
  std::shared_ptr<util::ChildProcess> child_;
};

}  // namespace quorvel::core::mcp::transport

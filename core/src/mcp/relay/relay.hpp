#pragma once
// The program's own MCP endpoint: HTTP/1.1 on 127.0.0.1 (default port 9800), POST "/mcp"
// with JSON-RPC 2.0 bodies and the session token in `X-Quorvel-Token`.
//
//   McpRelay relay;                                   // stopped, port 9800
//   auto port = co_await relay.start(registry, bus.sender(), policy, bridge, audit);
//   { auto t = co_await relay.session_tokens->lock(); t->emplace(token, TokenEntry{...}); }
//   relay.stop();                                     // closes the listener and its connections
//
// Every start that binds makes a new run: a new, empty token table and pending-approval
// map; a stop drops them, so tokens of an earlier run are refused. A port held by another
// listener fails the start ("바인드 실패: 127.0.0.1:9800: Address already in use"): the
// relay never counts someone else's listener as its own.
//
// Loopback only: a Host header that is not 127.0.0.1, localhost or [::1] (any port), and
// an Origin that is present and not a loopback origin, are refused with 403. Request
// heads and bodies are capped and timed, and so is what a connection's buffer holds;
// idle connections are closed, and so is one that has not shown a valid token, after
// its answer. One session has at most its share of requests in hand and of calls waiting
// for approval, all sessions together a bound of each with a part kept for sessions with
// none (RelayLimits), so another session's agent is always served.
//
// Thread-safety: McpRelay itself has no lock; its owner serialises start, stop and the
// readers of its fields (the supervisor's mutex). A run's tasks share the RelayState,
// whose managers each sit behind their own asynchronous mutex.
#include "mcp/relay/answers.hpp"
#include "mcp/relay/loopback.hpp"
#include "mcp/relay/stage_times.hpp"
#include "mcp/relay/state.hpp"
#include "util/expected.hpp"
#include "util/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::core::mcp::relay {

struct McpRelayError {
  std::string text;  // "127.0.0.1:{port}: {os error}"
  std::string display() const { return "바인드 실패: " + text; }
};

class RunControl;  // the listener and open connections of one run

class McpRelay {
 public:
  static constexpr std::uint16_t kDefaultPort = 9800;

  explicit McpRelay(std::uint16_t port = kDefaultPort, RelayLimits limits = {});
  ~McpRelay();
  McpRelay(McpRelay&&) noexcept;
  McpRelay& operator=(McpRelay&&) noexcept;

  // The port agents reach, or the bind failure. Already listening: the port, nothing
  // changes. Port 0 binds a free port, which `port` then holds.
  boost::asio::awaitable<util::Expected<std::uint16_t, McpRelayError>> start(SharedRegistry registry,
                                                                             events::EventSender event_tx,
                                                                             SharedPolicy policy,
                                                                             SharedBridge bridge,
                                                                             SharedAudit audit);
  // Ends the run: the listener stops, its open connections are closed, both maps dropped.
  void stop();

  // Present exactly while this relay listens.
  std::optional<util::OneshotSender<Unit>> shutdown_tx;
  std::shared_ptr<PendingApprovals> pending_approvals;
  std::shared_ptr<TokenTable> session_tokens;
  std::uint16_t port;
  RelayLimits limits;
  // Given before start: the runs add their stage times to it.
  std::shared_ptr<StageTimes> stage_times;
  // Counts every stop(), also of a stopped relay: a start that began before a stop sees the
  // count move and opens no listener.
  std::uint64_t stop_count = 0;

 private:
  std::shared_ptr<RunControl> run_;
  // Fired once the current run's listener is closed; kept by stop() for the next start.
  std::shared_ptr<util::OneshotReceiver<Unit>> closing_run_rx_;
  std::shared_ptr<util::OneshotReceiver<Unit>> closing_;
};

}  // namespace quorvel::core::mcp::relay

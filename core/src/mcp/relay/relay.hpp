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
#include "audit/logger.hpp"
#include "bridge/manager.hpp"
#include "events/event_bus.hpp"
#include "mcp/relay/loopback.hpp"
#include "mcp/registry/registry.hpp"
#include "policy/engine.hpp"
#include "util/expected.hpp"
#include "util/locked.hpp"
#include "util/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::core::mcp::relay {

using SharedRegistry = std::shared_ptr<util::Locked<registry::McpRegistry>>;
using SharedPolicy = std::shared_ptr<util::Locked<policy::engine::PolicyEngine>>;
using SharedBridge = std::shared_ptr<util::Locked<bridge::manager::AgentBridgeManager>>;
using SharedAudit = std::shared_ptr<util::Locked<audit::logger::AuditLogger>>;

struct TokenEntry {
  std::string session_id;
  std::string issued_at;  // decimal UNIX seconds, as now_iso()
  bool is_local = false;
};
using TokenTable = util::Locked<std::unordered_map<std::string, TokenEntry>>;

enum class ApprovalResponse { AllowOnce, AllowSession, Deny };

// The user's answer reaches the waiting tool call through this one-shot sender.
struct PendingApproval {
  util::OneshotSender<ApprovalResponse> tx;
};
using PendingApprovals = util::Locked<std::unordered_map<std::string, PendingApproval>>;

// Open connections of one run, so a local process cannot take every descriptor of the
// program. At the cap a connection without a request in hand is closed for the new one:
// the oldest that has not shown a valid token (no complete head yet, or closing after its
// answer, or whose request was refused), else the kept-alive one idle the longest. A
// connection whose request is being read, handled or answered is never closed for
// another; when every one is such, the new one is closed at once.
inline constexpr std::size_t kMaxConnections = 256;

// Time limits and caps of the HTTP front and the approval wait.
struct RelayLimits {
  std::chrono::steady_clock::duration approval_timeout = std::chrono::seconds(60);
  // From the first byte of a request to the end of its head; on a connection that has not
  // yet presented a valid token, from the accept (or the last answer) to the end of the head.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // For reading a body, and for writing an answer.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  // Waiting for the next request on a kept-alive connection.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  std::size_t body_limit = 16 * 1024 * 1024;
  std::size_t header_limit = 64 * 1024;
  std::size_t max_connections = kMaxConnections;
  // What one session's agent may have in hand at once, so that it cannot hold the whole
  // cap or the user's attention: requests being read, handled or answered (past it a
  // request is refused with 429 and its connection closed), and of those, tool calls
  // waiting for the user (past it a call is refused at once, and no card is shown).
  std::size_t session_requests = kMaxConnections / 4;
  std::size_t session_approvals = 8;
  // Tool calls waiting for the user over all sessions, so that many sessions together
  // cannot bury the user in cards either. Of this bound, and of the connection cap for
  // requests in hand, one session's share is kept for sessions that have none of that
  // kind in hand: however many sessions are busy, an agent that is not gets through.
  std::size_t relay_approvals = 32;
  // The pause after a failed accept (out of descriptors, say) before the next one.
  std::chrono::steady_clock::duration accept_backoff = std::chrono::milliseconds(100);
};

struct McpRelayError {
  std::string text;  // "127.0.0.1:{port}: {os error}"
  std::string display() const { return "바인드 실패: " + text; }
};

class RunControl;  // the listener and open connections of one run

// The text of a "tools/list", "resources/list" or "prompts/list" result over the running
// servers, made once for every agent while no server's list changes: `stamp` is the
// list's stamp (McpClient::tools_stamp() and the like) of each client in id order.
struct ListCache {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stamp;
  std::shared_ptr<const std::string> text;
};

// Where the relay's own time per request goes, summed over the requests it answers while
// `on`: reading (head, body, JSON), the gate (front checks, tool lookup, policy), the
// audit records, the dispatch (the server's call) and writing the answer. A relay given
// none (every one but the benchmark's) pays one pointer test per stage; one given a
// switched-off sink a relaxed load more.
struct StageTimes {
  enum Stage : std::size_t { Read, Gate, Audit, Dispatch, Write, kStages };
  // Besides the sums, each request's time per stage as a histogram of 250 ns steps (the
  // last one holds the rest), so that a median is not moved by a preempted thread. A
  // request's share is what the sums grew by while it ran: exact while requests do not
  // overlap, as in the benchmark's timed calls.
  static constexpr std::size_t kSteps = 512;
  static constexpr std::uint64_t kStepNs = 250;
  using Sums = std::array<std::uint64_t, kStages>;
  std::atomic<bool> on{false};
  std::array<std::atomic<std::uint64_t>, kStages> ns{};
  std::array<std::array<std::atomic<std::uint32_t>, kSteps>, kStages> steps{};
  std::atomic<std::uint64_t> requests{0};

  Sums sums() const {
    Sums s{};
    for (std::size_t i = 0; i < kStages; ++i) s[i] = ns[i].load(std::memory_order_relaxed);
    return s;
  }
  // One request has been answered; `before`: the sums when it came in.
  void answered(const Sums& before) {
    const Sums now = sums();
    for (std::size_t i = 0; i < kStages; ++i) {
      const std::uint64_t step = std::min<std::uint64_t>((now[i] - before[i]) / kStepNs, kSteps - 1);
      steps[i][step].fetch_add(1, std::memory_order_relaxed);
    }
    requests.fetch_add(1, std::memory_order_relaxed);
  }
};

// Adds the time from its making to stop() (or its end) to one stage of `times`.
class StageClock {
 public:
  StageClock(StageTimes* times, StageTimes::Stage stage)
      : times_(times && times->on.load(std::memory_order_relaxed) ? times : nullptr), stage_(stage) {
    if (times_) start_ = std::chrono::steady_clock::now();
  }
  StageClock(const StageClock&) = delete;
  StageClock& operator=(const StageClock&) = delete;
  ~StageClock() { stop(); }
  void stop() {
    if (!times_) return;
    const auto d = std::chrono::steady_clock::now() - start_;
    times_->ns[stage_].fetch_add(static_cast<std::uint64_t>(std::chrono::nanoseconds(d).count()),
                                 std::memory_order_relaxed);
    times_ = nullptr;
  }

 private:
  StageTimes* times_;
  StageTimes::Stage stage_;
  std::chrono::steady_clock::time_point start_;
};

// The requests each session has in hand and its calls waiting for approval, by session id
// (every session that has shown a token in the run), and their sums over all sessions.
struct SessionLoad {
  // `leaving`: of those held, the ones whose answer is being written at once. They still
  // count against every bound, but not as in hand when the kept share is chosen: the
  // agent may have its answer, and send its next request, before the write returns.
  struct Tally {
    std::size_t held = 0;
    std::size_t leaving = 0;
  };
  struct Counts {
    Tally requests;
    Tally approvals;
  };
  std::mutex m;
  std::unordered_map<std::string, Counts> by_session;
  Counts total;
};

// How many of one kind there may be: `session` for one session, `relay` for all of them
// together, of which the last `kept` only for a session with none of that kind in hand.
struct Share {
  std::size_t session;
  std::size_t relay;
  std::size_t kept;
};

// One request's (or one waiting call's) place in its session's counts while it lasts.
class SessionSlot {
 public:
  using Kind = SessionLoad::Tally SessionLoad::Counts::*;
  enum class Refusal { None, Session, Relay };
  SessionSlot() = default;
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  ~SessionSlot() { release(); }
  // False, and refusal() says whose bound it met from then on, when the session already
  // has its share of that kind or the relay has no place left for it.
  bool take(std::shared_ptr<SessionLoad> load, const std::string& session, Kind kind, Share share);
  void release();
  Refusal refusal() const { return refusal_; }
  bool refused() const { return refusal_ != Refusal::None; }
  bool held() const { return load_ != nullptr; }
  // Around the write of the answer that ends the request, while it goes out at once.
  void leaving(bool on);

 private:
  std::shared_ptr<SessionLoad> load_;
  SessionLoad::Counts* counts_ = nullptr;  // the map's nodes stay where they are
  Kind kind_ = nullptr;
  Refusal refusal_ = Refusal::None;
  bool leaving_ = false;
};

// The shared state of one run.
struct RelayState {
  SharedRegistry registry;
  std::shared_ptr<PendingApprovals> pending_approvals;
  events::EventSender event_tx;
  SharedPolicy policy;
  SharedBridge bridge;
  SharedAudit audit;
  std::shared_ptr<TokenTable> session_tokens;
  RelayLimits limits;
  std::shared_ptr<ListCache> tool_list = std::make_shared<ListCache>();
  std::shared_ptr<ListCache> resource_list = std::make_shared<ListCache>();
  std::shared_ptr<ListCache> prompt_list = std::make_shared<ListCache>();
  std::shared_ptr<StageTimes> stage_times;
  std::shared_ptr<SessionLoad> session_load = std::make_shared<SessionLoad>();
};

struct Unit {};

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

// An answer before it becomes HTTP: the status and the body; `json` adds the headers
// Content-Type "application/json" and Access-Control-Allow-Origin "http://localhost".
// A large part of the body made once for many answers (a tool list) may sit between
// `body` and `tail` as `shared`, written from where it is.
struct HttpAnswer {
  unsigned status = 200;
  std::string body;
  bool json = true;
  std::shared_ptr<const std::string> shared;
  std::string tail;

  // The whole body as one text.
  std::string text() const { return shared ? body + *shared + tail : body + tail; }
};

// The body, compact.
HttpAnswer json_response(unsigned status, const util::json::Json& body);
// The plain refusal body {"error":"<text>"}.
HttpAnswer error_response(unsigned status, std::string_view text);
// {"jsonrpc":"2.0","id":<id or null>,"error":{"code":..,"message":..}} with status 200.
HttpAnswer jsonrpc_error_response(const std::optional<types::JsonRpcId>& id, std::int64_t code,
                                  std::string_view message);
// {"jsonrpc":"2.0","id":<id or null>,"result":<value, keys sorted>} with status 200.
HttpAnswer jsonrpc_result_response(const std::optional<types::JsonRpcId>& id, const util::json::Json& result);
// The same with the result given as its JSON text, which the answer shares.
HttpAnswer jsonrpc_result_response(const std::optional<types::JsonRpcId>& id,
                                   std::shared_ptr<const std::string> result_text);
// 202 with no body and neither JSON header.
HttpAnswer accepted_response();

// Decimal UNIX seconds ("0" before 1970), despite the name.
std::string now_iso();

}  // namespace quorvel::core::mcp::relay

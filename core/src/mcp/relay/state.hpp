#pragma once
// What one run of the relay shares among its tasks: the managers it reaches, its token
// table and pending approvals, its limits, list caches and session counts.
//
// Thread-safety: each manager, the token table and the approval map sit behind their own
// asynchronous mutex; a list cache and the session counts behind their own mutex.
#include "audit/logger.hpp"
#include "bridge/manager.hpp"
#include "events/event_bus.hpp"
#include "mcp/registry/registry.hpp"
#include "mcp/relay/share.hpp"
#include "mcp/relay/stage_times.hpp"
#include "policy/engine.hpp"
#include "util/locked.hpp"
#include "util/oneshot.hpp"
#include "util/peer_limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

// Time limits and caps of the HTTP front and the approval wait.
struct RelayLimits {
  std::chrono::steady_clock::duration approval_timeout = peer::kApprovalTime;
  // From the first byte of a request to the end of its head; on a connection that has not
  // yet presented a valid token, from the accept (or the last answer) to the end of the head.
  std::chrono::steady_clock::duration header_timeout = peer::kRequestHeadTime;
  // For reading a body, and for writing an answer.
  std::chrono::steady_clock::duration body_timeout = peer::kRequestBodyTime;
  // Waiting for the next request on a kept-alive connection.
  std::chrono::steady_clock::duration idle_timeout = peer::kIdleConnectionTime;
  std::size_t body_limit = peer::kRequestBodyBytes;
  std::size_t header_limit = peer::kRequestHeadBytes;
  std::size_t max_connections = peer::kRelayConnections;
  // What one session's agent may have in hand at once, so that it cannot hold the whole
  // cap or the user's attention: requests being read, handled or answered (past it a
  // request is refused with 429 and its connection closed), and of those, tool calls
  // waiting for the user (past it a call is refused at once, and no card is shown).
  std::size_t session_requests = peer::kSessionRequests;
  std::size_t session_approvals = peer::kSessionApprovals;
  // Tool calls waiting for the user over all sessions, so that many sessions together
  // cannot bury the user in cards either. Of this bound, and of the connection cap for
  // requests in hand, one session's share is kept for sessions that have none of that
  // kind in hand: however many sessions are busy, an agent that is not gets through.
  std::size_t relay_approvals = peer::kRelayApprovals;
  // The pause after a failed accept (out of descriptors, say) before the next one.
  std::chrono::steady_clock::duration accept_backoff = std::chrono::milliseconds(100);
};

// The text of a "tools/list", "resources/list" or "prompts/list" result over the running
// servers, made once for every agent while no server's list changes: `stamp` is the
// list's stamp (McpClient::tools_stamp() and the like) of each client in id order.
struct ListCache {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stamp;
  std::shared_ptr<const std::string> text;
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

// What a run's stop and closing signals carry.
struct Unit {};

// Decimal UNIX seconds ("0" before 1970), despite the name.
inline std::string now_iso() { return audit::logger::unix_seconds_now(); }

}  // namespace quorvel::core::mcp::relay

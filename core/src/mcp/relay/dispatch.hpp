#pragma once
// The relay's JSON-RPC layer (handle_post) and its tool-call gate (handle_tools_call).
//
// handle_post reads the body once, parses one JSON-RPC request, acknowledges a
// notification (no "id") with 202 and runs nothing, and answers every other request
// with HTTP 200 carrying a result or a JSON-RPC error. Results are dynamic values: their
// object keys are sorted.
//
// The gate: a tool its server marks read-only runs at once; any other is put to the
// policy engine, whose "ask" becomes an approval request (event, agent request, pending
// entry) answered through the run's pending-approval map within the approval time limit.
// The tool's server is resolved once, under the same registry hold as the read-only
// check, and exactly that server is called after the approval. No lock is held while
// waiting for the user or for the server; every step is audited.
#include "mcp/relay/answers.hpp"
#include "mcp/relay/state.hpp"
#include "mcp/router/router.hpp"
#include "mcp/types/tools.hpp"
#include "util/peer_limits.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core::mcp::relay {

// The body of the request being served; read at most once. The error is the reason the
// body could not be read whole (cap, time-out, peer gone).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual boost::asio::awaitable<util::Expected<std::string>> read() = 0;
};

// The agent that sent the request being served, as far as a call waiting for the user
// needs to know whether it is still there to take the answer.
class Caller {
 public:
  virtual ~Caller() = default;
  // Completes once the agent's connection is gone: it closed its end, or the relay closed
  // the connection. Cancelling the wait throws system_error(operation_aborted).
  virtual boost::asio::awaitable<void> gone() = 0;
};

// `caller`: none when nothing can tell whether the agent is still there.
boost::asio::awaitable<HttpAnswer> handle_post(BodyReader* body, std::shared_ptr<RelayState> state,
                                               std::string session_id, Caller* caller = nullptr);

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};
// A result as a dynamic value, or as JSON text made once and shared by every answer that
// carries it (the tool list, a tool's result passed on).
struct RpcResult {
  RpcResult() = default;
  RpcResult(util::json::Json v) : value(std::move(v)) {}
  static RpcResult shared_text(std::shared_ptr<const std::string> t) {
    RpcResult r{util::json::Json()};
    r.text = std::move(t);
    return r;
  }
  util::json::Json value;
  std::shared_ptr<const std::string> text;  // set: the result, and `value` is unused
};
using RpcOutcome = util::Expected<RpcResult, RpcError>;

// One "tools/call" through the gate. A call waiting for the user whose `caller` is gone
// ends then, unrun, as one that timed out ends.
boost::asio::awaitable<RpcOutcome> handle_tools_call(std::shared_ptr<RelayState> state,
                                                     std::optional<util::json::Json> params,
                                                     std::string session_id, Caller* caller = nullptr);

// Calls the server the gate resolved (or reports the routing error it got).
boost::asio::awaitable<RpcOutcome> execute_tool_call(std::shared_ptr<RelayState> state,
                                                     router::McpRouter::Result<std::string> server,
                                                     types::ToolCallParams params);

// The constant texts of the relay's answers.
namespace relay_text {
inline constexpr const char* kNotFound = "Not Found";
inline constexpr const char* kForbidden = "Forbidden";
inline constexpr const char* kTokenRequired = "X-Quorvel-Token 헤더 필요";
inline constexpr const char* kInvalidToken = "유효하지 않은 토큰";
inline constexpr const char* kSseUnsupported = "SSE 스트림은 아직 미지원";
inline constexpr const char* kMethodNotAllowed = "Method not allowed";
inline constexpr const char* kBodyReadFailed = "요청 바디 읽기 실패";
inline constexpr const char* kInternalError = "Internal error";  // -32603, the handling threw
inline constexpr const char* kProtocolVersion = "2025-03-26";
inline constexpr const char* kServerName = "Quorvel MCP Hub";
inline constexpr const char* kServerVersion = "0.2.13";
inline constexpr const char* kInstructions =
    "이 서버는 Quorvel의 MCP Client Hub입니다. 로컬에 연결된 MCP 서버의 도구와 리소스를 프록시합니다.";
}  // namespace relay_text

// The texts of the tool-call gate: its answers, agent-request states, events, audit
// details and log lines.
namespace gate_text {
inline constexpr const char* kAwaitingApproval = "도구 호출 승인 대기";        // log
inline constexpr const char* kPolicyAutoDenied = "정책에 의한 자동 거부";     // audit details
inline constexpr const char* kApprovalTimedOut = "승인 타임아웃";             // agent request state
inline constexpr const char* kChannelClosedState = "승인 채널 닫힘";          // agent request state
inline constexpr const char* kChannelClosed = "승인 채널이 닫혔습니다";       // answer
inline constexpr const char* kCallerGoneState = "에이전트 연결 끊김";         // agent request state, audit details
inline constexpr const char* kCallerGone = "에이전트 연결이 끊겼습니다";      // event, answer
// "MCP tool: {tool}" (audit details of the intake).
std::string intake_details(std::string_view tool);
// "readonly=true" / "readonly=false" (audit details of the policy record).
std::string readonly_details(bool readonly);
// "도구 실행 실패: {error}" (answer).
std::string execution_failed(std::string_view error);
// "도구 호출이 정책에 의해 거부되었습니다: {tool}" (answer).
std::string policy_refused(std::string_view tool);
// "도구 호출이 사용자에 의해 거부되었습니다: {tool}" (answer).
std::string user_refused(std::string_view tool);
// "도구 호출 승인 타임아웃 ({n}초)" (log).
std::string timeout_log(long long seconds);
// "타임아웃 ({n}초)" (audit details).
std::string timeout_details(long long seconds);
// "승인 대기 타임아웃 ({n}초)" (event).
std::string timeout_event(long long seconds);
// "도구 호출 승인 대기 타임아웃 ({n}초): {tool}" (answer).
std::string timeout_refused(long long seconds, std::string_view tool);
}  // namespace gate_text

// How the relay answers a request over one of its bounds, by the bound, so that no caller
// picks a status or a text by hand: the HTTP status, the JSON-RPC code of an answer that
// carries one (0 for a plain refusal), its text, and for a refused waiting call the audit
// record's details. `limit` is the bound's number in this run, `tool` a refused call's.
//   SessionRequests  429 "이 세션의 동시 요청이 너무 많습니다"
//   RelayConnections 429 "릴레이의 동시 요청이 너무 많습니다"
//   ToolNameBytes    -32602 "도구 이름이 너무 깁니다 (최대 {n}바이트)"
//   SessionApprovals tool_call_refused "승인을 기다리는 도구 호출이 너무 많습니다 (최대 {n}건): {tool}",
//                    details "승인 대기 한도 초과 ({n}건)"
//   RelayApprovals   tool_call_refused "릴레이 전체에 승인을 기다리는 도구 호출이 너무 많습니다 (최대 {n}건): {tool}",
//                    details "릴레이 승인 대기 한도 초과 ({n}건)"
// Any other bound is none of the relay's: an internal error.
struct Refusal {
  unsigned status = 200;
  std::int64_t code = 0;
  std::string text;
  std::string details;
};
Refusal refusal(peer::Bound bound, std::size_t limit, std::string_view tool = {});

}  // namespace quorvel::core::mcp::relay

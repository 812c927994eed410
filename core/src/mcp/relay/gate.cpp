#include "mcp/relay/dispatch.hpp"

#include "util/log.hpp"
#include "util/random.hpp"
#include "util/timeout.hpp"

#include <chrono>
#include <utility>

namespace quorvel::core::mcp::relay {

namespace asio = boost::asio;
using audit::logger::AuditEntry;
using audit::logger::AuditEventType;
using audit::logger::UserDecision;
using bridge::types::AgentRequest;
using bridge::types::AgentRequestStatus;
using policy::types::Capability;
using policy::types::PolicyDecision;
using util::json::Json;

namespace {

// Looked up once: the lookup takes the log registry's lock, and every call passes here.
util::log::Logger& logger() {
  static util::log::Logger& l = util::log::Logger::get("quorvel_core::mcp::relay");
  return l;
}
util::log::Logger& router_logger() {
  static util::log::Logger& l = util::log::Logger::get("quorvel_core::mcp::router");
  return l;
}

constexpr const char* kGateHost = "localhost";
constexpr const char* kPolicyHost = "authenticated";

RpcOutcome rpc_error(std::int64_t code, std::string message) {
  return util::unexpected(RpcError{code, std::move(message)});
}

long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

AuditEntry entry(const std::string& session_id, const Capability& cap, AuditEventType type,
                 std::optional<PolicyDecision> policy = std::nullopt, std::optional<UserDecision> user = std::nullopt,
                 std::optional<std::string> details = std::nullopt) {
  return AuditEntry{now_iso(), session_id, kGateHost, type, cap, policy, user, std::move(details)};
}

asio::awaitable<void> audit(std::shared_ptr<RelayState> state, std::vector<AuditEntry> entries) {
  auto op = state->audit->lock();
  auto log = co_await std::move(op);
  log->log_all(std::move(entries));
}

asio::awaitable<void> set_status(std::shared_ptr<RelayState> state, std::string id, AgentRequestStatus status) {
  auto op = state->bridge->lock();
  auto bridge = co_await std::move(op);
  bridge->update_status(id, std::move(status));
}

asio::awaitable<void> remove_pending(std::shared_ptr<RelayState> state, std::string id) {
  auto op = state->pending_approvals->lock();
  auto pending = co_await std::move(op);
  pending->erase(id);
}

// Runs the call and records its outcome.
asio::awaitable<RpcOutcome> execute_and_record(std::shared_ptr<RelayState> state,
                                               router::McpRouter::Result<std::string> server,
                                               types::ToolCallParams params, std::string session_id,
                                               Capability cap) {
  auto op = execute_tool_call(state, std::move(server), std::move(params));
  RpcOutcome result = co_await std::move(op);
  std::vector<AuditEntry> rec;
  if (result) {
    rec.push_back(entry(session_id, cap, AuditEventType::ActionExecuted));
  } else {
    rec.push_back(entry(session_id, cap, AuditEventType::ActionFailed, std::nullopt, std::nullopt, result.error().message));
  }
  auto a = audit(state, std::move(rec));
  co_await std::move(a);
  co_return result;
}

}  // namespace

asio::awaitable<RpcOutcome> execute_tool_call(std::shared_ptr<RelayState> state,
                                              router::McpRouter::Result<std::string> server,
                                              types::ToolCallParams params) {
  if (!server) co_return rpc_error(types::error_code::internal_error, "도구 실행 실패: " + server.error().display());
  // The registry is held only to find the server's client; the call runs without it.
  auto lock = state->registry->lock();
  auto reg = co_await std::move(lock);
  if (auto& log = router_logger(); log.enabled(util::log::Level::info)) {
    log.info("MCP 도구 실행", {{"tool", params.name}, {"server", *server}});
  }
  auto op = reg->call_tool(*server, std::move(params.name), std::move(params.arguments));
  reg.unlock();
  auto r = co_await std::move(op);
  if (!r) {
    router::McpRouterError wrapped{router::McpRouterError::Kind::Registry, r.error().display()};
    co_return rpc_error(types::error_code::internal_error, "도구 실행 실패: " + wrapped.display());
  }
  co_return util::json::to_value(*r);
}

asio::awaitable<RpcOutcome> handle_tools_call(std::shared_ptr<RelayState> state, std::optional<Json> params,
                                              std::string session_id) {
  if (!params) co_return rpc_error(types::error_code::invalid_params, std::string(types::error_text::params_required));
  auto decoded = util::json::from_value<types::ToolCallParams>(*params);
  if (!decoded) co_return rpc_error(types::error_code::invalid_params, types::error_text::invalid_params(decoded.error()));
  types::ToolCallParams call = std::move(*decoded);
  const std::string tool = call.name;
  const Capability cap = Capability::tool_call(tool);

  // The read-only hint and the server that will run the call, under one registry hold.
  bool readonly = false;
  router::McpRouter::Result<std::string> server = std::string();
  {
    auto op = state->registry->lock();
    auto reg = co_await std::move(op);
    readonly = reg->is_tool_readonly(tool).value_or(false);
    server = router::McpRouter::resolve_tool(*reg, tool);
  }

  PolicyDecision decision = PolicyDecision::Allow;
  if (!readonly) {
    auto op = state->policy->lock();
    auto policy = co_await std::move(op);
    decision = policy->evaluate(session_id, kPolicyHost, cap);
  }

  {
    std::vector<AuditEntry> intake;
    intake.push_back(entry(session_id, cap, AuditEventType::AgentRequestReceived, decision, std::nullopt,
                           "MCP tool: " + tool));
    intake.push_back(entry(session_id, cap, AuditEventType::PolicyEvaluated, decision, std::nullopt,
                           std::string("readonly=") + (readonly ? "true" : "false")));
    auto a = audit(state, std::move(intake));
    co_await std::move(a);
  }

  // No running server offers the tool: nothing to decide or ask about; fail at once.
  if (decision == PolicyDecision::Allow || !server) {
    auto op = execute_and_record(state, std::move(server), std::move(call), session_id, cap);
    co_return co_await std::move(op);
  }
  if (decision == PolicyDecision::Deny) {
    std::vector<AuditEntry> rec;
    rec.push_back(entry(session_id, cap, AuditEventType::UserDenied, PolicyDecision::Deny, std::nullopt,
                        std::string("정책에 의한 자동 거부")));
    auto a = audit(state, std::move(rec));
    co_await std::move(a);
    co_return rpc_error(types::error_code::tool_call_refused, "도구 호출이 정책에 의해 거부되었습니다: " + tool);
  }

  // Ask: register, announce, then wait for the answer holding no lock. Only an asked call
  // is tracked, so only it needs the request id.
  const std::string request_id = util::uuid_v4();
  auto [tx, rx] = util::make_oneshot<ApprovalResponse>();
  const std::string cap_text = cap.text();
  {
    AgentRequest req{request_id, session_id, cap, *params, AgentRequestStatus::of(AgentRequestStatus::Kind::WaitingApproval)};
    auto op = state->bridge->lock();
    auto bridge = co_await std::move(op);
    bridge->register_request(std::move(req));
  }
  {
    auto op = state->pending_approvals->lock();
    auto pending = co_await std::move(op);
    (*pending)[request_id] = PendingApproval{std::move(tx)};
  }
  {
    app::CoreEvent ev = app::CoreEvent::AgentApprovalRequired{request_id, session_id, cap_text, *params};
    (void)state->event_tx.send(std::move(ev));
  }
  logger().info("도구 호출 승인 대기", {{"tool", tool}, {"request_id", request_id}});

  const auto limit = state->limits.approval_timeout;
  auto wait = rx.wait();
  auto timed = util::with_timeout(limit, std::move(wait));
  auto answer = co_await std::move(timed);

  if (!answer) {
    // The time is up unless an answer is already on its way: respond_approval takes the
    // entry and sends under one hold of the map, so an entry that is gone means a value
    // (or a dropped sender) is there to be taken.
    bool taken = false;
    {
      auto op = state->pending_approvals->lock();
      auto pending = co_await std::move(op);
      taken = pending->erase(request_id) == 0;
    }
    if (taken) {
      auto again = rx.wait();
      answer = co_await std::move(again);
    }
  }

  if (!answer) {
    const long long secs = whole_seconds(limit);
    logger().warn("도구 호출 승인 타임아웃 (" + std::to_string(secs) + "초)", {{"tool", tool}, {"request_id", request_id}});
    std::vector<AuditEntry> rec;
    rec.push_back(entry(session_id, cap, AuditEventType::UserDenied, std::nullopt, std::nullopt,
                        "타임아웃 (" + std::to_string(secs) + "초)"));
    auto a = audit(state, std::move(rec));
    co_await std::move(a);
    auto st = set_status(state, request_id, AgentRequestStatus::failed("승인 타임아웃"));
    co_await std::move(st);
    app::CoreEvent ev = app::CoreEvent::AgentFailed{request_id, session_id, cap_text,
                                                    "승인 대기 타임아웃 (" + std::to_string(secs) + "초)"};
    (void)state->event_tx.send(std::move(ev));
    co_return rpc_error(types::error_code::tool_call_refused,
                        "도구 호출 승인 대기 타임아웃 (" + std::to_string(secs) + "초): " + tool);
  }
  if (!*answer) {
    // The sender was dropped unanswered (its entry replaced, or the map dropped).
    auto rm = remove_pending(state, request_id);
    co_await std::move(rm);
    auto st = set_status(state, request_id, AgentRequestStatus::failed("승인 채널 닫힘"));
    co_await std::move(st);
    co_return rpc_error(types::error_code::tool_call_refused, "승인 채널이 닫혔습니다");
  }

  const ApprovalResponse response = **answer;
  if (response == ApprovalResponse::Deny) {
    std::vector<AuditEntry> rec;
    rec.push_back(entry(session_id, cap, AuditEventType::UserDenied, std::nullopt, UserDecision::Deny));
    auto a = audit(state, std::move(rec));
    co_await std::move(a);
    auto st = set_status(state, request_id, AgentRequestStatus::of(AgentRequestStatus::Kind::Denied));
    co_await std::move(st);
    app::CoreEvent ev = app::CoreEvent::AgentDenied{request_id, session_id, cap_text};
    (void)state->event_tx.send(std::move(ev));
    co_return rpc_error(types::error_code::tool_call_refused, "도구 호출이 사용자에 의해 거부되었습니다: " + tool);
  }

  const bool for_session = response == ApprovalResponse::AllowSession;
  {
    std::vector<AuditEntry> rec;
    rec.push_back(entry(session_id, cap, AuditEventType::UserApproved, std::nullopt,
                        for_session ? UserDecision::AllowSession : UserDecision::AllowOnce));
    auto a = audit(state, std::move(rec));
    co_await std::move(a);
  }
  if (for_session) {
    auto op = state->policy->lock();
    auto policy = co_await std::move(op);
    policy->set_session_override(session_id, cap, PolicyDecision::Allow);
  }
  {
    auto st = set_status(state, request_id, AgentRequestStatus::of(AgentRequestStatus::Kind::Executing));
    co_await std::move(st);
  }
  auto op = execute_and_record(state, std::move(server), std::move(call), session_id, cap);
  RpcOutcome result = co_await std::move(op);
  if (result) {
    auto st = set_status(state, request_id, AgentRequestStatus::of(AgentRequestStatus::Kind::Completed));
    co_await std::move(st);
    app::CoreEvent ev = app::CoreEvent::AgentCompleted{request_id, session_id, cap_text, std::nullopt};
    (void)state->event_tx.send(std::move(ev));
  } else {
    // A failed approved execution is a failure, not a completion.
    auto st = set_status(state, request_id, AgentRequestStatus::failed(result.error().message));
    co_await std::move(st);
    app::CoreEvent ev = app::CoreEvent::AgentFailed{request_id, session_id, cap_text, result.error().message};
    (void)state->event_tx.send(std::move(ev));
  }
  co_return result;
}

}  // namespace quorvel::core::mcp::relay

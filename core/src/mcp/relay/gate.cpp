#include "mcp/relay/dispatch.hpp"

#include "util/log.hpp"
#include "util/random.hpp"
#include "util/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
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
util::log::Logger& gate_logger() {
  static util::log::Logger& l = util::log::Logger::get("quorvel_core::mcp::relay");
  return l;
}
util::log::Logger& router_logger() {
  static util::log::Logger& l = util::log::Logger::get("quorvel_core::mcp::router");
  return l;
}

constexpr const char* kGateHost = "localhost";
constexpr const char* kPolicyHost = "authenticated";

RpcOutcome gate_error(std::int64_t code, std::string message) {
  return util::unexpected(RpcError{code, std::move(message)});
}

long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Who asks for which tool: what every record, event and answer of one call names.
struct ToolRequest {
  std::string session_id;
  std::string tool;
  Capability cap;
  // The server that runs it (none found: empty), which its card names.
  std::string server_id;
  std::string server_name;
};

// An asked call, as the approval request, the pending entry and the events name it.
struct Asked {
  ToolRequest req;
  std::string request_id;
  std::string cap_text;
};

// What ended a wait that brought no answer.
enum class Unanswered { TimedOut, CallerGone };
using Answer = util::Expected<util::Expected<ApprovalResponse>, Unanswered>;

AuditEntry entry(const ToolRequest& req, AuditEventType type, std::optional<PolicyDecision> policy = std::nullopt,
                 std::optional<UserDecision> user = std::nullopt, std::optional<std::string> details = std::nullopt) {
  return AuditEntry{now_iso(), req.session_id, kGateHost, type, req.cap, policy, user, std::move(details)};
}

asio::awaitable<void> audit(std::shared_ptr<RelayState> state, std::vector<AuditEntry> entries) {
  StageClock recording(state->stage_times.get(), StageTimes::Audit);
  // Every call passes here twice: lock() takes a free log at once, with no hop through the
  // executor.
  auto lock = state->audit->lock();
  auto log = co_await std::move(lock);
  log->log_all(std::move(entries));
}

asio::awaitable<void> audit_one(std::shared_ptr<RelayState> state, AuditEntry record) {
  std::vector<AuditEntry> entries;
  entries.push_back(std::move(record));
  auto a = audit(std::move(state), std::move(entries));
  co_await std::move(a);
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

// Runs the call and records its outcome, before the answer goes back: whoever has the
// answer can read its record.
asio::awaitable<RpcOutcome> execute_and_record(std::shared_ptr<RelayState> state,
                                               router::McpRouter::Result<std::string> server,
                                               types::ToolCallParams params, ToolRequest req) {
  auto op = execute_tool_call(state, std::move(server), std::move(params));
  RpcOutcome result = co_await std::move(op);
  AuditEntry record = result ? entry(req, AuditEventType::ActionExecuted)
                             : entry(req, AuditEventType::ActionFailed, std::nullopt, std::nullopt,
                                     result.error().message);
  auto a = audit_one(state, std::move(record));
  co_await std::move(a);
  co_return result;
}

// ---- the gate's steps, in order ---------------------------------------------------

// Step 1: the read-only hint and the server that will run the call, under one
// registry hold.
struct ToolSite {
  bool readonly = false;
  router::McpRouter::Result<std::string> server = std::string();
  std::string server_name;
};

asio::awaitable<ToolSite> inspect_tool(std::shared_ptr<RelayState> state, std::string tool) {
  auto lock = state->registry->lock();
  auto reg = co_await std::move(lock);
  ToolSite site;
  site.readonly = reg->is_tool_readonly(tool).value_or(false);
  site.server = router::McpRouter::resolve_tool(*reg, tool);
  if (site.server) {
    if (auto c = reg->get_client(*site.server)) site.server_name = c->config().name;
  }
  co_return site;
}

// Step 2: a read-only tool is allowed; any other is put to the policy engine.
asio::awaitable<PolicyDecision> decide(std::shared_ptr<RelayState> state, ToolRequest req, bool readonly) {
  if (readonly) co_return PolicyDecision::Allow;
  auto op = state->policy->lock();
  auto policy = co_await std::move(op);
  co_return policy->evaluate(req.session_id, kPolicyHost, req.cap);
}

// Step 3: the intake records, before anything runs or is asked.
std::vector<AuditEntry> intake_records(const ToolRequest& req, PolicyDecision decision, bool readonly) {
  std::vector<AuditEntry> intake;
  intake.push_back(entry(req, AuditEventType::AgentRequestReceived, decision, std::nullopt,
                         gate_text::intake_details(req.tool)));
  intake.push_back(entry(req, AuditEventType::PolicyEvaluated, decision, std::nullopt,
                         gate_text::readonly_details(readonly)));
  return intake;
}

// Step 4a: the policy said no.
asio::awaitable<RpcOutcome> refuse_by_policy(std::shared_ptr<RelayState> state, ToolRequest req) {
  auto a = audit_one(state, entry(req, AuditEventType::UserDenied, PolicyDecision::Deny, std::nullopt,
                                  std::string(gate_text::kPolicyAutoDenied)));
  co_await std::move(a);
  co_return gate_error(types::error_code::tool_call_refused, gate_text::policy_refused(req.tool));
}

// Step 4b: register the request, put its answer slot in the pending map and announce it.
asio::awaitable<void> announce(std::shared_ptr<RelayState> state, Asked asked, Json params,
                               util::OneshotSender<ApprovalResponse> tx) {
  {
    AgentRequest req{asked.request_id, asked.req.session_id, asked.req.cap, params,
                     AgentRequestStatus::of(AgentRequestStatus::Kind::WaitingApproval)};
    auto op = state->bridge->lock();
    auto bridge = co_await std::move(op);
    bridge->register_request(std::move(req));
  }
  {
    auto op = state->pending_approvals->lock();
    auto pending = co_await std::move(op);
    (*pending)[asked.request_id] = PendingApproval{std::move(tx)};
  }
  {
    events::CoreEvent ev = events::CoreEvent::AgentApprovalRequired{
        asked.request_id, asked.req.session_id, asked.cap_text, std::move(params), asked.req.server_id,
        asked.req.server_name};
    (void)state->event_tx.send(std::move(ev));
  }
  gate_logger().info(gate_text::kAwaitingApproval, {{"tool", asked.req.tool}, {"request_id", asked.request_id}});
}

asio::awaitable<std::optional<util::Expected<ApprovalResponse>>> answer_of(util::OneshotReceiver<ApprovalResponse>* rx) {
  auto wait = rx->wait();
  std::optional<util::Expected<ApprovalResponse>> out(co_await std::move(wait));
  co_return out;
}

// The user's answer (or its channel closing), or none once the caller is gone, whichever
// comes first; an answer that came is never dropped. Cancelled, it throws.
asio::awaitable<std::optional<util::Expected<ApprovalResponse>>> answer_unless_gone(
    util::OneshotReceiver<ApprovalResponse>* rx, Caller* caller) {
  if (!caller) {
    auto only = answer_of(rx);
    co_return co_await std::move(only);
  }
  auto ex = co_await asio::this_coro::executor;
  auto answering = asio::co_spawn(ex, answer_of(rx), asio::deferred);
  auto leaving = asio::co_spawn(ex, caller->gone(), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(answering), std::move(leaving));
  auto [order, answer_error, answer, gone_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (answer) co_return answer;
  if (!gone_error) co_return std::nullopt;
  std::rethrow_exception(answer_error ? answer_error : gone_error);
}

// Step 5: the user's answer, waited for holding no lock.
asio::awaitable<Answer> await_answer(std::shared_ptr<RelayState> state, std::string request_id,
                                     util::OneshotReceiver<ApprovalResponse> rx,
                                     std::chrono::steady_clock::duration limit, Caller* caller) {
  auto wait = answer_unless_gone(&rx, caller);
  auto timed = util::with_timeout(limit, std::move(wait));
  auto waited = co_await std::move(timed);
  if (waited && *waited) co_return std::move(**waited);
  const Unanswered why = waited ? Unanswered::CallerGone : Unanswered::TimedOut;
  // The call ends unanswered unless an answer is already on its way: respond_approval
  // takes the entry and sends under one hold of the map, so an entry that is gone means a
  // value (or a dropped sender) is there to be taken.
  bool taken = false;
  {
    auto op = state->pending_approvals->lock();
    auto pending = co_await std::move(op);
    taken = pending->erase(request_id) == 0;
  }
  if (!taken) co_return util::unexpected(why);
  auto again = rx.wait();
  co_return co_await std::move(again);
}

// Steps 6a, 6b and 6e: no answer, however the wait ended: the record, the agent request's
// state and the failure event, which takes the card away.
asio::awaitable<RpcOutcome> end_unanswered(std::shared_ptr<RelayState> state, Asked asked, std::string details,
                                           std::string status, std::string error, std::string answer) {
  auto a = audit_one(state, entry(asked.req, AuditEventType::UserDenied, std::nullopt, std::nullopt, std::move(details)));
  co_await std::move(a);
  auto st = set_status(state, asked.request_id, AgentRequestStatus::failed(std::move(status)));
  co_await std::move(st);
  events::CoreEvent ev = events::CoreEvent::AgentFailed{asked.request_id, asked.req.session_id, asked.cap_text,
                                                  std::move(error)};
  (void)state->event_tx.send(std::move(ev));
  co_return gate_error(types::error_code::tool_call_refused, std::move(answer));
}

// Step 6a: no answer in time.
asio::awaitable<RpcOutcome> give_up(std::shared_ptr<RelayState> state, Asked asked, long long secs) {
  gate_logger().warn(gate_text::timeout_log(secs), {{"tool", asked.req.tool}, {"request_id", asked.request_id}});
  std::string answer = gate_text::timeout_refused(secs, asked.req.tool);
  auto ending = end_unanswered(std::move(state), std::move(asked), gate_text::timeout_details(secs),
                               gate_text::kApprovalTimedOut, gate_text::timeout_event(secs), std::move(answer));
  co_return co_await std::move(ending);
}

// Step 6b: the sender was dropped unanswered (the relay stopped, or its entry replaced).
asio::awaitable<RpcOutcome> channel_closed(std::shared_ptr<RelayState> state, Asked asked) {
  auto rm = remove_pending(state, asked.request_id);
  co_await std::move(rm);
  auto ending = end_unanswered(std::move(state), std::move(asked), gate_text::kChannelClosedState,
                               gate_text::kChannelClosedState, gate_text::kChannelClosedState, gate_text::kChannelClosed);
  co_return co_await std::move(ending);
}

// Step 6e: the agent went while its call waited (its entry is gone already): the call
// never runs, and the user's card goes.
asio::awaitable<RpcOutcome> caller_gone(std::shared_ptr<RelayState> state, Asked asked) {
  auto ending = end_unanswered(std::move(state), std::move(asked), gate_text::kCallerGoneState,
                               gate_text::kCallerGoneState, gate_text::kCallerGone, gate_text::kCallerGone);
  co_return co_await std::move(ending);
}

// Step 6c: the user said no.
asio::awaitable<RpcOutcome> user_denied(std::shared_ptr<RelayState> state, Asked asked) {
  auto a = audit_one(state, entry(asked.req, AuditEventType::UserDenied, std::nullopt, UserDecision::Deny));
  co_await std::move(a);
  auto st = set_status(state, asked.request_id, AgentRequestStatus::of(AgentRequestStatus::Kind::Denied));
  co_await std::move(st);
  events::CoreEvent ev = events::CoreEvent::AgentDenied{asked.request_id, asked.req.session_id, asked.cap_text};
  (void)state->event_tx.send(std::move(ev));
  co_return gate_error(types::error_code::tool_call_refused, gate_text::user_refused(asked.req.tool));
}

// Step 6d: approved, once or for the session: record, run, report.
asio::awaitable<RpcOutcome> run_approved(std::shared_ptr<RelayState> state, Asked asked, bool for_session,
                                         router::McpRouter::Result<std::string> server, types::ToolCallParams call) {
  {
    auto a = audit_one(state, entry(asked.req, AuditEventType::UserApproved, std::nullopt,
                                    for_session ? UserDecision::AllowSession : UserDecision::AllowOnce));
    co_await std::move(a);
  }
  if (for_session) {
    auto op = state->policy->lock();
    auto policy = co_await std::move(op);
    policy->set_session_override(asked.req.session_id, asked.req.cap, PolicyDecision::Allow);
  }
  {
    auto st = set_status(state, asked.request_id, AgentRequestStatus::of(AgentRequestStatus::Kind::Executing));
    co_await std::move(st);
  }
  auto op = execute_and_record(state, std::move(server), std::move(call), asked.req);
  RpcOutcome result = co_await std::move(op);
  if (result) {
    auto st = set_status(state, asked.request_id, AgentRequestStatus::of(AgentRequestStatus::Kind::Completed));
    co_await std::move(st);
    events::CoreEvent ev = events::CoreEvent::AgentCompleted{asked.request_id, asked.req.session_id, asked.cap_text,
                                                       std::nullopt};
    (void)state->event_tx.send(std::move(ev));
  } else {
    // A failed approved execution is a failure, not a completion.
    auto st = set_status(state, asked.request_id, AgentRequestStatus::failed(result.error().message));
    co_await std::move(st);
    events::CoreEvent ev = events::CoreEvent::AgentFailed{asked.request_id, asked.req.session_id, asked.cap_text,
                                                    result.error().message};
    (void)state->event_tx.send(std::move(ev));
  }
  co_return result;
}

// Steps 4b to 6: ask, wait, act on the answer. Only an asked call is tracked, so only
// it needs the request id.
asio::awaitable<RpcOutcome> ask_user(std::shared_ptr<RelayState> state, ToolRequest req, Json params,
                                     router::McpRouter::Result<std::string> server, types::ToolCallParams call,
                                     Caller* caller) {
  // A session already waiting on its share of the user's answers is refused at once: one
  // agent cannot bury the others' cards, nor hold their places at the connection cap.
  // Nor can many sessions together: past the relay's bound every call is refused alike.
  SessionSlot waiting_slot;
  const RelayLimits& l = state->limits;
  const Share share{l.session_approvals, l.relay_approvals, l.session_approvals};
  if (!waiting_slot.take(state->session_load, req.session_id, &SessionLoad::Counts::approvals, share)) {
    const peer::Bound bound = *waiting_slot.refusal();
    Refusal r = refusal(bound, share.limit_of(bound), req.tool);
    auto a = audit_one(state, entry(req, AuditEventType::UserDenied, std::nullopt, std::nullopt, std::move(r.details)));
    co_await std::move(a);
    co_return gate_error(r.code, std::move(r.text));
  }
  Asked asked{std::move(req), util::uuid_v4(), std::string()};
  asked.cap_text = asked.req.cap.text();
  auto [tx, rx] = util::make_oneshot<ApprovalResponse>();
  auto announcing = announce(state, asked, std::move(params), std::move(tx));
  co_await std::move(announcing);

  const auto limit = state->limits.approval_timeout;
  auto waiting = await_answer(state, asked.request_id, std::move(rx), limit, caller);
  Answer answer = co_await std::move(waiting);
  waiting_slot.release();
  if (!answer && answer.error() == Unanswered::CallerGone) {
    auto leaving = caller_gone(state, std::move(asked));
    co_return co_await std::move(leaving);
  }
  if (!answer) {
    auto giving_up = give_up(state, std::move(asked), whole_seconds(limit));
    co_return co_await std::move(giving_up);
  }
  if (!*answer) {
    auto closing = channel_closed(state, std::move(asked));
    co_return co_await std::move(closing);
  }
  const ApprovalResponse response = **answer;
  if (response == ApprovalResponse::Deny) {
    auto denying = user_denied(state, std::move(asked));
    co_return co_await std::move(denying);
  }
  auto running = run_approved(state, std::move(asked), response == ApprovalResponse::AllowSession, std::move(server),
                              std::move(call));
  co_return co_await std::move(running);
}

}  // namespace

namespace gate_text {
std::string intake_details(std::string_view tool) { return "MCP tool: " + std::string(tool); }
std::string readonly_details(bool readonly) { return std::string("readonly=") + (readonly ? "true" : "false"); }
std::string execution_failed(std::string_view error) { return "도구 실행 실패: " + std::string(error); }
std::string policy_refused(std::string_view tool) { return "도구 호출이 정책에 의해 거부되었습니다: " + std::string(tool); }
std::string user_refused(std::string_view tool) { return "도구 호출이 사용자에 의해 거부되었습니다: " + std::string(tool); }
std::string timeout_log(long long seconds) { return "도구 호출 승인 타임아웃 (" + std::to_string(seconds) + "초)"; }
std::string timeout_details(long long seconds) { return "타임아웃 (" + std::to_string(seconds) + "초)"; }
std::string timeout_event(long long seconds) { return "승인 대기 타임아웃 (" + std::to_string(seconds) + "초)"; }
std::string timeout_refused(long long seconds, std::string_view tool) {
  return "도구 호출 승인 대기 타임아웃 (" + std::to_string(seconds) + "초): " + std::string(tool);
}
}  // namespace gate_text

asio::awaitable<RpcOutcome> execute_tool_call(std::shared_ptr<RelayState> state,
                                              router::McpRouter::Result<std::string> server,
                                              types::ToolCallParams params) {
  StageClock running(state->stage_times.get(), StageTimes::Dispatch);
  if (!server) co_return gate_error(types::error_code::internal_error, gate_text::execution_failed(server.error().display()));
  // The registry is held only to find the server's client; the call runs without it.
  auto lock = state->registry->lock();
  auto reg = co_await std::move(lock);
  if (auto& log = router_logger(); log.enabled(util::log::Level::info)) {
    log.info("MCP 도구 실행", {{"tool", params.name}, {"server", *server}});
  }
  // Taken as text: the result is passed on, and a large one is never a dynamic value here.
  auto op = reg->call_tool_text(*server, std::move(params.name), std::move(params.arguments));
  reg.unlock();
  auto r = co_await std::move(op);
  if (!r) {
    router::McpRouterError wrapped{router::McpRouterError::Kind::Registry, r.error().display()};
    co_return gate_error(types::error_code::internal_error, gate_text::execution_failed(wrapped.display()));
  }
  co_return RpcResult::shared_text(std::move(*r));
}

asio::awaitable<RpcOutcome> handle_tools_call(std::shared_ptr<RelayState> state, std::optional<Json> params,
                                              std::string session_id, Caller* caller) {
  StageClock checking(state->stage_times.get(), StageTimes::Gate);
  if (!params) co_return gate_error(types::error_code::invalid_params, std::string(types::error_text::params_required));
  auto decoded = util::json::from_value<types::ToolCallParams>(*params);
  if (!decoded) co_return gate_error(types::error_code::invalid_params, types::error_text::invalid_params(decoded.error()));
  types::ToolCallParams call = std::move(*decoded);
  ToolRequest req{std::move(session_id), call.name, Capability::tool_call(call.name)};

  auto inspecting = inspect_tool(state, req.tool);
  ToolSite site = co_await std::move(inspecting);
  if (site.server) {
    req.server_id = *site.server;
    req.server_name = std::move(site.server_name);
  }
  auto deciding = decide(state, req, site.readonly);
  const PolicyDecision decision = co_await std::move(deciding);
  // No running server offers the tool: nothing to decide or ask about; fail at once.
  const bool runs_now = decision == PolicyDecision::Allow || !site.server;
  auto records = intake_records(req, decision, site.readonly);
  checking.stop();
  auto intake = audit(state, std::move(records));
  co_await std::move(intake);

  if (runs_now) {
    auto op = execute_and_record(state, std::move(site.server), std::move(call), std::move(req));
    co_return co_await std::move(op);
  }
  if (decision == PolicyDecision::Deny) {
    auto refusing = refuse_by_policy(state, std::move(req));
    co_return co_await std::move(refusing);
  }
  auto asking = ask_user(state, std::move(req), std::move(*params), std::move(site.server), std::move(call), caller);
  co_return co_await std::move(asking);
}

}  // namespace quorvel::core::mcp::relay

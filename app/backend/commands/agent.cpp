// Agent requests filed through the command layer, the user's answers to them and to the
// relay's waiting tool calls, the waiting list and the audit log.
//
// Who records a decision: a request filed here is answered here (its audit record, its
// status and its event). A relay tool call is answered only by handing the decision to
// the call waiting in the relay's gate, which writes the audit record, moves the status
// and sends the outcome event itself ("agent:completed" after the tool ran,
// "agent:failed" when it failed, "agent:denied"). Either way one decision yields one
// audit record and one outcome event. A request is answered only while it waits: a
// second answer, or one after the relay gave the call up, is refused and changes nothing.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "audit/logger.hpp"
#include "bridge/manager.hpp"
#include "commands/commands.hpp"
#include "commands/page_events.hpp"
#include "mcp/relay/relay.hpp"
#include "policy/engine.hpp"
#include "util/json_record.hpp"
#include "util/random.hpp"

namespace quorvel::app::commands {

namespace {

using core::audit::logger::UserDecision;
using core::bridge::types::AgentRequest;
using core::bridge::types::AgentRequestStatus;
using core::mcp::relay::ApprovalResponse;
using core::policy::types::Capability;
using core::policy::types::PolicyDecision;
using core::util::unexpected;
using Status = AgentRequestStatus::Kind;

using SharedPolicy = core::mcp::relay::SharedPolicy;
using SharedBridge = core::mcp::relay::SharedBridge;
using SharedAudit = core::mcp::relay::SharedAudit;
using SharedPending = std::shared_ptr<core::mcp::relay::PendingApprovals>;

struct AgentRequestArgs {
  std::string sessionId;
  std::string capability;
  nlohmann::json params;
};
struct RespondArgs {
  std::string requestId;
  std::string decision;
};
struct AuditLogArgs {
  std::optional<std::string> sessionId;
};

struct DecisionWord {
  std::string_view word;
  UserDecision user;
  ApprovalResponse relay;
  Status status;
  const EventType* event;
};
constexpr DecisionWord kDecisions[] = {
    {"allow_once", UserDecision::AllowOnce, ApprovalResponse::AllowOnce, Status::Executing, &events::kAgentCompleted},
    {"allow_session", UserDecision::AllowSession, ApprovalResponse::AllowSession, Status::Executing,
     &events::kAgentCompleted},
    {"deny", UserDecision::Deny, ApprovalResponse::Deny, Status::Denied, &events::kAgentDenied},
};

const DecisionWord* find_decision(std::string_view word) {
  for (const auto& d : kDecisions)
    if (d.word == word) return &d;
  return nullptr;
}

std::string not_waiting(const std::string& id) { return "승인 대기 중인 요청이 아닙니다: " + id; }

// The capability as the answer events name it: dotted names, a tool call by its name.
std::string display_name(const Capability& c) {
  using Kind = Capability::Kind;
  switch (c.kind()) {
    case Kind::ScreenCapture: return "screen.capture";
    case Kind::FileUpload: return "file.upload";
    case Kind::BrowserOpen: return "browser.open";
    case Kind::ClipboardRead: return "clipboard.read";
    case Kind::ClipboardWrite: return "clipboard.write";
    case Kind::NotifyShow: return "notify.show";
    case Kind::ToolCall: return c.tool_name();
  }
  return c.text();
}

template <class Records>
CommandResult dynamic_list(const Records& records) {
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : records) list.push_back(core::util::json::to_value(r));
    return RawJson::of(list);
  } catch (const std::exception& e) {
    return unexpected(std::string("직렬화 실패: ") + e.what());
  }
}

std::string session_host(const core::app::CoreSupervisor& core, const std::string& session_id) {
  const auto* info = core.session_manager.get_session(session_id);
  return info ? info->host : std::string();
}

boost::asio::awaitable<CommandResult> agent_request(CommandContext context, AgentRequestArgs args) {
  const std::string id = core::util::uuid_v4();
  auto capability = Capability::from_str_loose(args.capability);
  if (!capability) co_return unexpected("지원하지 않는 capability: " + args.capability);

  auto op = context.state.core->lock();
  auto core = co_await std::move(op);
  const std::string host = session_host(*core, args.sessionId);
  SharedPolicy policy = core->policy_engine;
  SharedAudit audit = core->audit_logger;
  SharedBridge bridge = core->agent_bridge;
  core.unlock();

  auto op2 = policy->lock();
  auto engine = co_await std::move(op2);
  const PolicyDecision decision = engine->evaluate(args.sessionId, host, *capability);
  engine.unlock();

  auto op3 = audit->lock();
  auto log = co_await std::move(op3);
  log->log_agent_request(args.sessionId, host, *capability, decision);
  log.unlock();

  const Status status = decision == PolicyDecision::Allow  ? Status::Executing
                        : decision == PolicyDecision::Deny ? Status::PolicyDenied
                                                           : Status::WaitingApproval;
  auto op4 = bridge->lock();
  auto requests = co_await std::move(op4);
  requests->register_request(
      AgentRequest{id, args.sessionId, *capability, args.params, AgentRequestStatus::of(status), true});
  requests.unlock();

  if (decision == PolicyDecision::Deny) {
    nlohmann::json payload{{"capability", args.capability}, {"request_id", id}, {"session_id", args.sessionId}};
    context.events->emit_all(events::kAgentDenied, RawJson::of(payload));
  } else {
    nlohmann::json payload{{"auto_approved", decision == PolicyDecision::Allow},
                           {"capability", args.capability},
                           {"params", args.params},
                           {"request_id", id},
                           {"session_id", args.sessionId}};
    context.events->emit_all(events::kAgentApprovalRequired, RawJson::of(payload));
  }
  co_return RawJson::of(nlohmann::json(id));
}

// Hands the decision to the relay call waiting under `id`; false when none waits any
// more (the map is gone, the gate took its entry back on time-out, or the call ended).
boost::asio::awaitable<bool> answer_relay_call(SharedPending pending, std::string id, ApprovalResponse response) {
  if (!pending) co_return false;
  std::optional<core::mcp::relay::PendingApproval> waiting;
  {
    auto op = pending->lock();
    auto map = co_await std::move(op);
    auto it = map->find(id);
    if (it != map->end()) {
      waiting.emplace(std::move(it->second));
      map->erase(it);
    }
  }
  co_return waiting && waiting->tx.send(response);
}

boost::asio::awaitable<CommandResult> respond_approval(CommandContext context, RespondArgs args) {
  auto op = context.state.core->lock();
  auto core = co_await std::move(op);
  SharedBridge bridge = core->agent_bridge;
  SharedAudit audit = core->audit_logger;
  SharedPolicy policy = core->policy_engine;
  SharedPending pending = core->mcp_relay.pending_approvals;

  // The lookup, the checks and (for a filed request) the move out of waiting_approval
  // are one step under the bridge's lock: of two answers at once only one gets through.
  auto op2 = bridge->lock();
  auto requests = co_await std::move(op2);
  auto record = requests->get(args.requestId);
  if (!record) co_return unexpected("요청을 찾을 수 없습니다: " + args.requestId);
  const DecisionWord* decision = find_decision(args.decision);
  if (!decision) co_return unexpected("잘못된 결정: " + args.decision);
  if (record->status.kind != Status::WaitingApproval) co_return unexpected(not_waiting(args.requestId));
  if (record->filed) requests->update_if_waiting(args.requestId, AgentRequestStatus::of(decision->status));
  requests.unlock();
  const std::string host = session_host(*core, record->session_id);
  core.unlock();

  if (!record->filed) {
    // The gate's map entry decides which of two answers, or the answer and the gate's
    // time-out, wins; the gate records what follows.
    auto op3 = answer_relay_call(pending, args.requestId, decision->relay);
    const bool answered = co_await std::move(op3);
    if (!answered) co_return unexpected(not_waiting(args.requestId));
    co_return RawJson::null();
  }

  auto op4 = audit->lock();
  auto log = co_await std::move(op4);
  log->log_user_decision(record->session_id, host, record->capability, decision->user);
  log.unlock();
  if (decision->user == UserDecision::AllowSession) {
    auto op5 = policy->lock();
    auto engine = co_await std::move(op5);
    engine->set_session_override(record->session_id, record->capability, PolicyDecision::Allow);
  }
  nlohmann::json payload{{"capability", display_name(record->capability)},
                         {"request_id", args.requestId},
                         {"session_id", record->session_id}};
  context.events->emit_all(*decision->event, RawJson::of(payload));
  co_return RawJson::null();
}

boost::asio::awaitable<CommandResult> list_pending_approvals(CommandContext context, NoArgs) {
  auto op = context.state.core->lock();
  auto core = co_await std::move(op);
  SharedBridge bridge = core->agent_bridge;
  core.unlock();
  auto op2 = bridge->lock();
  auto requests = co_await std::move(op2);
  auto waiting = requests->pending_approvals();
  requests.unlock();
  co_return dynamic_list(waiting);
}

boost::asio::awaitable<CommandResult> get_audit_log(CommandContext context, AuditLogArgs args) {
  auto op = context.state.core->lock();
  auto core = co_await std::move(op);
  SharedAudit audit = core->audit_logger;
  core.unlock();
  auto op2 = audit->lock();
  auto log = co_await std::move(op2);
  if (args.sessionId) co_return dynamic_list(log->entries_for_session(*args.sessionId));
  co_return dynamic_list(log->entries());
}

}  // namespace

void register_agent_commands(Registry& registry) {
  registry.add_task<AgentRequestArgs>(
      "agent_request",
      {arg("sessionId", &AgentRequestArgs::sessionId), arg("capability", &AgentRequestArgs::capability),
       arg("params", &AgentRequestArgs::params)},
      &agent_request, shape::string());
  registry.add_task<RespondArgs>("respond_approval",
                                 {arg("requestId", &RespondArgs::requestId), arg("decision", &RespondArgs::decision)},
                                 &respond_approval, shape::null());
  registry.add_task<NoArgs>("list_pending_approvals", {}, &list_pending_approvals,
                            shape::of<std::vector<AgentRequest>>());
  registry.add_task<AuditLogArgs>("get_audit_log", {arg("sessionId", &AuditLogArgs::sessionId)}, &get_audit_log,
                                  shape::of<std::vector<core::audit::logger::AuditEntry>>());
}

}  // namespace quorvel::app::commands

// The tool-call gate through the relay: read-only tools, policy verdicts, the approval
// wait and each of its outcomes, with their answers, events, agent requests and audit.
#include "relay_harness.hpp"

#include "mcp/builtin/system.hpp"
#include "support/log_capture.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

using namespace relay_test;
using quorvel::test::LogCapture;
using core::events::CoreEvent;
using core::audit::logger::AuditEntry;
using core::audit::logger::AuditEventType;
using core::audit::logger::UserDecision;
using core::bridge::types::AgentRequestStatus;
using core::policy::types::Capability;
using core::policy::types::PolicyDecision;
using Status = AgentRequestStatus::Kind;

namespace {

std::string call(const std::string& tool, Json arguments = Json::object(), Json id = 1) {
  return rpc(id, "tools/call", Json{{"name", tool}, {"arguments", arguments}});
}

// The audit records as (event, policy, user, details) texts, in order.
std::vector<std::string> audit_summary(const std::vector<AuditEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    Json j = Json::parse(core::util::json::write(e));
    EXPECT_EQ(j["host"], "localhost");
    out.push_back(j["event_type"].get<std::string>() + "|" + j["policy_decision"].dump() + "|" +
                  j["user_decision"].dump() + "|" + j["details"].dump());
  }
  return out;
}

void set_rules(Harness& h, std::vector<core::policy::types::PolicyRule> rules) {
  auto g = h.policy->try_lock();
  ASSERT_TRUE(g);
  **g = core::policy::engine::PolicyEngine(std::move(rules), PolicyDecision::Ask);
}

// Posts in the background (the call may wait for an approval).
std::future<RawResponse> post_async(std::uint16_t port, std::string token, std::string body) {
  return std::async(std::launch::async, [port, token, body] { return post(port, token, body); });
}

const CoreEvent::AgentApprovalRequired& approval_of(const std::optional<CoreEvent>& ev) {
  static CoreEvent::AgentApprovalRequired none;
  if (!ev) return none;
  return *ev->get_if<CoreEvent::AgentApprovalRequired>();
}

// A "note" call of session S1 posted in the background, and its approval request's id
// once the card is asked for (empty when none came).
struct AskedCall {
  std::future<RawResponse> pending;
  std::string id;
};
AskedCall ask_note(Harness& h, std::uint16_t port) {
  AskedCall asked{post_async(port, h.issue_token("S1"), call("note")), {}};
  asked.id = approval_of(h.next_event(CoreEvent::AgentApprovalRequired::tag)).request_id;
  return asked;
}

// The request ids of the next `n` failure events, each checked for `error`.
std::set<std::string> failed_calls(Harness& h, std::size_t n, const std::string& error) {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) {
    auto ev = h.next_event(CoreEvent::AgentFailed::tag);
    if (!ev) {
      ADD_FAILURE() << "no failure event " << i;
      break;
    }
    EXPECT_EQ(ev->get_if<CoreEvent::AgentFailed>()->error, error);
    ids.insert(ev->get_if<CoreEvent::AgentFailed>()->request_id);
  }
  return ids;
}

}  // namespace

TEST(RelayGate, ReadOnlyToolRunsAtOnceEvenWhenThePolicyWouldDeny) {
  Harness h;
  set_rules(h, {{"*", Capability::tool_call("peek"), PolicyDecision::Deny}});
  auto port = h.start();
  auto token = h.issue_token("S1");
  auto r = post(port, token, call("peek", {{"k", "v"}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"fake:peek:{\"k\":\"v\"}","type":"text"}],"isError":false}})");
  auto entries = h.audit_entries();
  EXPECT_EQ(audit_summary(entries),
            (std::vector<std::string>{R"(agent_request_received|"allow"|null|"MCP tool: peek")",
                                      R"(policy_evaluated|"allow"|null|"readonly=true")", "action_executed|null|null|null"}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].session_id, "S1");
  EXPECT_EQ(entries[0].capability, Capability::tool_call("peek"));
  EXPECT_FALSE(h.next_event(CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));

  // A result marked isError is still a result.
  auto soft = post(port, token, call("soft")).json();
  EXPECT_EQ(soft["result"]["isError"], true);
  EXPECT_EQ(audit_summary(h.audit_entries()).back(), "action_executed|null|null|null");
}

namespace {
// Runs the gate as the relay does and reads the log the moment its answer is back, before
// anything else queued on the thread has run.
asio::awaitable<std::string> log_when_answered(std::shared_ptr<relay::RelayState> state, Json params,
                                               std::filesystem::path path) {
  auto gate = relay::handle_tools_call(std::move(state), std::move(params), "S1");
  (void)co_await std::move(gate);
  co_return quorvel::test::read_text(path);
}
}  // namespace

// The outcome's record is in the file before the gate gives its answer: read when the
// answer comes out, the file already holds it, for a call that ran, one that failed in its
// server and one no server offers. (One thread: nothing else runs between the answer and
// the read.)
TEST(RelayGate, TheOutcomeRecordIsInTheFileWhenTheAnswerComes) {
  Harness h;
  set_rules(h, {{"*", Capability::tool_call("explode"), PolicyDecision::Allow}});
  const auto path = h.tmp.path() / "audit.log";
  struct Case {
    const char* tool;
    const char* outcome;
  };
  for (const Case& c : {Case{"peek", "action_executed"}, Case{"explode", "action_failed"}, Case{"nope", "action_failed"}}) {
    SCOPED_TRACE(c.tool);
    auto state = std::make_shared<relay::RelayState>(relay::RelayState{
        h.registry, std::make_shared<relay::PendingApprovals>(), h.bus.sender(), h.policy, h.bridge, h.audit,
        std::make_shared<relay::TokenTable>(), Harness::fast_limits()});
    std::optional<std::string> seen;
    asio::io_context io;
    asio::co_spawn(io, log_when_answered(std::move(state), Json{{"name", c.tool}, {"arguments", Json::object()}}, path),
                   [&](std::exception_ptr, std::string text) { seen = std::move(text); });
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(seen);
    ASSERT_FALSE(seen->empty());
    const std::string last = seen->substr(seen->rfind('\n', seen->size() - 2) + 1);
    EXPECT_NE(last.find(std::string(R"("event_type":")") + c.outcome + "\""), std::string::npos) << last;
    EXPECT_NE(last.find(std::string(R"("tool_name":")") + c.tool + "\""), std::string::npos) << last;
  }
  EXPECT_EQ(h.audit_entries().size(), 9u);

  // Through the relay: the file read as soon as the answer has arrived holds its record.
  auto port = h.start();
  auto token = h.issue_token("S1");
  RawConnection conn(port);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(conn.send(post_bytes(port, token, call("peek", {{"n", i}}, i))));
    ASSERT_EQ(conn.receive().status, 200);
    const std::string text = quorvel::test::read_text(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9 + 3 * (i + 1)) << i;
    EXPECT_NE(text.rfind(R"("event_type":"action_executed")"), std::string::npos);
    EXPECT_GT(text.rfind(R"("event_type":"action_executed")"), text.rfind(R"("event_type":"policy_evaluated")"));
  }
}

// The log renamed away (rotated) or replaced by another file between two calls: the
// second call's records are all in the file the path names now, none in the old one.
TEST(RelayGate, RecordsFollowTheLogPathWhenItIsRenamedAwayOrReplaced) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  const auto path = h.tmp.path() / "audit.log";
  const auto old = h.tmp.path() / "audit.log.1";
  auto lines = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    const std::string text = quorvel::test::read_text(p);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(text.substr(at, nl - at));
    }
    return out;
  };
  struct Case {
    const char* name;
    bool replaced;  // another file renamed over the path; else the log renamed away
  };
  for (const Case& c : {Case{"renamed away", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(post(port, token, call("peek", {{"call", "first"}})).status, 200);
    const auto before = lines(path);
    ASSERT_GE(before.size(), 3u);
    if (c.replaced) {
      std::filesystem::remove(old);
      ASSERT_EQ(::link(path.c_str(), old.c_str()), 0);  // the old file stays readable
      quorvel::test::write_text(h.tmp.path() / "other", "other\n");
      std::filesystem::rename(h.tmp.path() / "other", path);
    } else {
      std::filesystem::rename(path, old);
    }
    ASSERT_EQ(post(port, token, call("peek", {{"call", "second"}})).status, 200);
    EXPECT_EQ(lines(old), before);
    const auto now = lines(path);
    ASSERT_EQ(now.size(), c.replaced ? 4u : 3u);
    EXPECT_EQ(now.front() == "other", c.replaced);
    for (std::size_t i = now.size() - 3; i < now.size(); ++i) {
      EXPECT_NE(now[i].find(R"("tool_name":"peek")"), std::string::npos) << now[i];
    }
    EXPECT_NE(now.back().find(R"("event_type":"action_executed")"), std::string::npos);
    std::filesystem::remove(old);
  }
}

TEST(RelayGate, PolicyDenyRefusesWithoutAskingOrRunning) {
  Harness h;
  set_rules(h, {{"authenticated", Capability::tool_call("note"), PolicyDecision::Deny}});
  auto port = h.start();
  auto r = post(port, h.issue_token("S1"), call("note"));
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"도구 호출이 정책에 의해 거부되었습니다: note"}})");
  EXPECT_EQ(audit_summary(h.audit_entries()),
            (std::vector<std::string>{R"(agent_request_received|"deny"|null|"MCP tool: note")",
                                      R"(policy_evaluated|"deny"|null|"readonly=false")",
                                      R"(user_denied|"deny"|null|"정책에 의한 자동 거부")"}));
  EXPECT_EQ(h.fake->calls.load(), 0);
}

TEST(RelayGate, AllowOnceAsksRunsAndCompletes) {
  LogCapture cap({"quorvel_core::mcp::relay", "quorvel_core::mcp::router"});
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  const Json args{{"text", "안녕"}};
  auto pending = post_async(port, token, call("note", args, "req-a"));
  auto ev = h.next_event(CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(ev);
  const auto& asked = approval_of(ev);
  EXPECT_EQ(asked.capability, "tool.call:note");
  EXPECT_EQ(asked.session_id, "S1");
  EXPECT_EQ(asked.params, (Json{{"name", "note"}, {"arguments", args}}));
  EXPECT_EQ(asked.request_id.size(), 36u);
  auto rec = h.agent_request(asked.request_id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, AgentRequestStatus::of(Status::WaitingApproval));
  EXPECT_EQ(rec->params, asked.params);
  const std::string waiting = "INFO quorvel_core::mcp::relay: 도구 호출 승인 대기 tool=note request_id=" + asked.request_id;
  ASSERT_TRUE(cap.wait_for(waiting));
  EXPECT_EQ(cap.matching({waiting}).size(), 1u);

  // The wait holds no lock: another agent is served meanwhile.
  EXPECT_EQ(post(port, h.issue_token("S2"), rpc(9, "tools/list")).json()["result"]["tools"].size(), 5u);
  EXPECT_EQ(h.fake->calls.load(), 0);

  ASSERT_TRUE(h.respond(asked.request_id, relay::ApprovalResponse::AllowOnce));
  auto r = pending.get();
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":"req-a","result":{"content":[{"text":"fake:note:{\"text\":\"안녕\"}","type":"text"}],"isError":false}})");
  auto done = h.next_event(CoreEvent::AgentCompleted::tag);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->get_if<CoreEvent::AgentCompleted>()->request_id, asked.request_id);
  EXPECT_EQ(done->get_if<CoreEvent::AgentCompleted>()->capability, "tool.call:note");
  EXPECT_FALSE(done->get_if<CoreEvent::AgentCompleted>()->data);
  EXPECT_EQ(h.agent_request(asked.request_id)->status, AgentRequestStatus::of(Status::Completed));
  EXPECT_EQ(audit_summary(h.audit_entries()),
            (std::vector<std::string>{R"(agent_request_received|"ask"|null|"MCP tool: note")",
                                      R"(policy_evaluated|"ask"|null|"readonly=false")",
                                      R"(user_approved|null|"allow_once"|null)", "action_executed|null|null|null"}));
  EXPECT_EQ(cap.matching({"INFO quorvel_core::mcp::router: MCP 도구 실행 tool=note server=fake-builtin"}).size(), 1u);

  // Allowed once only: the next call asks again.
  auto second = post_async(port, token, call("note"));
  auto ev2 = h.next_event(CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(ev2);
  ASSERT_TRUE(h.respond(approval_of(ev2).request_id, relay::ApprovalResponse::AllowOnce));
  EXPECT_EQ(second.get().status, 200);
}

TEST(RelayGate, AllowSessionStopsAskingInThatSessionOnly) {
  Harness h;
  auto port = h.start();
  auto t1 = h.issue_token("S1");
  auto t2 = h.issue_token("S2");
  auto first = post_async(port, t1, call("stamp"));
  auto ev = h.next_event(CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(h.respond(approval_of(ev).request_id, relay::ApprovalResponse::AllowSession));
  EXPECT_EQ(first.get().json()["result"]["isError"], false);
  ASSERT_TRUE(h.next_event(CoreEvent::AgentCompleted::tag));

  // Same tool, same session: allowed by the engine, nobody is asked.
  auto again = post(port, t1, call("stamp")).json();
  EXPECT_EQ(again["result"]["content"][0]["text"], "fake:stamp:{}");
  EXPECT_FALSE(h.next_event(CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));
  auto tail = audit_summary(h.audit_entries());
  ASSERT_EQ(tail.size(), 7u);
  EXPECT_EQ(tail[2], R"(user_approved|null|"allow_session"|null)");
  EXPECT_EQ(tail[4], R"(agent_request_received|"allow"|null|"MCP tool: stamp")");
  EXPECT_EQ(tail[5], R"(policy_evaluated|"allow"|null|"readonly=false")");

  // Another session still asks; the user denies it.
  auto other = post_async(port, t2, call("stamp", Json::object(), 42));
  auto ev2 = h.next_event(CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(ev2);
  EXPECT_EQ(approval_of(ev2).session_id, "S2");
  ASSERT_TRUE(h.respond(approval_of(ev2).request_id, relay::ApprovalResponse::Deny));
  EXPECT_EQ(other.get().body,
            R"({"jsonrpc":"2.0","id":42,"error":{"code":-32001,"message":"도구 호출이 사용자에 의해 거부되었습니다: stamp"}})");
  auto denied = h.next_event(CoreEvent::AgentDenied::tag);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->get_if<CoreEvent::AgentDenied>()->request_id, approval_of(ev2).request_id);
  EXPECT_EQ(h.agent_request(approval_of(ev2).request_id)->status, AgentRequestStatus::of(Status::Denied));
  EXPECT_EQ(audit_summary(h.audit_entries()).back(), R"(user_denied|null|"deny"|null)");
  EXPECT_EQ(h.fake->calls.load(), 2);
}

TEST(RelayGate, TimeOutGivesUpAndALaterAnswerReachesNobody) {
  LogCapture cap({"quorvel_core::mcp::relay"});
  auto limits = Harness::fast_limits();
  limits.approval_timeout = std::chrono::seconds(1);
  Harness h(limits);
  auto port = h.start();
  auto [pending, id] = ask_note(h, port);
  ASSERT_FALSE(id.empty());
  auto failed = h.next_event(CoreEvent::AgentFailed::tag);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->get_if<CoreEvent::AgentFailed>()->error, "승인 대기 타임아웃 (1초)");
  EXPECT_EQ(failed->get_if<CoreEvent::AgentFailed>()->request_id, id);
  EXPECT_EQ(pending.get().body,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"도구 호출 승인 대기 타임아웃 (1초): note"}})");
  EXPECT_EQ(h.agent_request(id)->status, AgentRequestStatus::failed("승인 타임아웃"));
  EXPECT_EQ(audit_summary(h.audit_entries()).back(), R"x(user_denied|null|null|"타임아웃 (1초)")x");
  EXPECT_EQ(cap.matching({"WARN quorvel_core::mcp::relay: 도구 호출 승인 타임아웃 (1초) tool=note request_id=" + id}).size(), 1u);
  EXPECT_FALSE(h.respond(id, relay::ApprovalResponse::AllowOnce));
  EXPECT_EQ(h.fake->calls.load(), 0);
}

// A call whose answer channel closes ends as an unanswered one does: a record, and the
// failure event that takes its card away.
TEST(RelayGate, ClosedAnswerChannelEndsTheCallWithARecordAndItsFailure) {
  Harness h;
  auto port = h.start();
  auto [pending, id] = ask_note(h, port);
  ASSERT_FALSE(id.empty());
  // The entry goes away unanswered (its sender dropped).
  auto drop = [](std::shared_ptr<relay::PendingApprovals> map, std::string id) -> asio::awaitable<bool> {
    auto op = map->lock();
    auto g = co_await std::move(op);
    co_return g->erase(id) == 1;
  };
  ASSERT_TRUE(h.rt.run(drop(h.relay.pending_approvals, id)));
  EXPECT_EQ(pending.get().body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"승인 채널이 닫혔습니다"}})");
  EXPECT_EQ(h.agent_request(id)->status, AgentRequestStatus::failed("승인 채널 닫힘"));
  EXPECT_EQ(audit_summary(h.audit_entries()).back(), R"(user_denied|null|null|"승인 채널 닫힘")");
  auto failed = h.next_event(CoreEvent::AgentFailed::tag);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->get_if<CoreEvent::AgentFailed>()->request_id, id);
  EXPECT_EQ(failed->get_if<CoreEvent::AgentFailed>()->error, "승인 채널 닫힘");
  EXPECT_EQ(h.fake->calls.load(), 0);
}

// A stop with a session's full share of calls waiting: each ends with its record and its
// failure event, none runs, and each frees what it held (LeakSanitizer checks that at exit).
TEST(RelayGate, AStopEndsTheCallsStillWaitingForTheUser) {
  Harness h;
  auto port = h.start();
  const std::size_t share = Harness::fast_limits().session_approvals;
  std::vector<AskedCall> asked;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < share; ++i) {
    asked.push_back(ask_note(h, port));
    ASSERT_FALSE(asked.back().id.empty()) << i;
    ids.insert(asked.back().id);
  }
  h.relay.stop();
  EXPECT_EQ(failed_calls(h, share, "승인 채널 닫힘"), ids);
  // The agents' connections go with the run.
  for (auto& call : asked) ASSERT_EQ(call.pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (const auto& id : ids) EXPECT_EQ(h.agent_request(id)->status, AgentRequestStatus::failed("승인 채널 닫힘"));
  auto summary = audit_summary(h.audit_entries());
  EXPECT_EQ(std::count(summary.begin(), summary.end(), R"(user_denied|null|null|"승인 채널 닫힘")"),
            static_cast<std::ptrdiff_t>(share));
  EXPECT_EQ(h.fake->calls.load(), 0);
}

// The agent leaves while its call waits for the user (closes, half-closes or resets its
// connection), a session's full share of calls at once: each call ends at once with its
// record and failure event, its card answers nothing and it never runs, and the places
// are free for the session's next calls.
TEST(RelayGate, ACallWhoseAgentLeftEndsAtOnceAndNeverRuns) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  const std::size_t share = Harness::fast_limits().session_approvals;
  enum class Leave { Close, HalfClose, Reset };
  const std::vector<Leave> ways = {Leave::Close, Leave::HalfClose, Leave::Reset};
  std::vector<std::unique_ptr<RawConnection>> agents;
  std::vector<std::string> ids;
  auto ask = [&](std::size_t i) {
    agents.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(agents.back()->send(post_bytes(port, token, call("note", Json::object(), static_cast<int>(i)))));
    ids.push_back(approval_of(h.next_event(CoreEvent::AgentApprovalRequired::tag)).request_id);
    ASSERT_FALSE(ids.back().empty());
  };
  for (std::size_t i = 0; i < share; ++i) ask(i);
  for (std::size_t i = 0; i < share; ++i) {
    switch (ways[i % ways.size()]) {
      case Leave::Close:
        agents[i].reset();
        break;
      case Leave::HalfClose:
        ::shutdown(agents[i]->fd(), SHUT_WR);
        break;
      case Leave::Reset: {
        linger hard{1, 0};
        ::setsockopt(agents[i]->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        agents[i].reset();
        break;
      }
    }
  }
  EXPECT_EQ(failed_calls(h, share, "에이전트 연결이 끊겼습니다"), std::set<std::string>(ids.begin(), ids.end()));
  for (const auto& id : ids) {
    EXPECT_EQ(h.agent_request(id)->status, AgentRequestStatus::failed("에이전트 연결 끊김"));
    EXPECT_FALSE(h.respond(id, relay::ApprovalResponse::AllowOnce)) << id;
  }
  auto summary = audit_summary(h.audit_entries());
  EXPECT_EQ(std::count(summary.begin(), summary.end(), R"(user_denied|null|null|"에이전트 연결 끊김")"),
            static_cast<std::ptrdiff_t>(share));
  EXPECT_EQ(h.fake->calls.load(), 0);

  // Their places are free: the session's next calls are asked for, and run when allowed.
  for (std::size_t i = share; i < 2 * share; ++i) ask(i);
  for (std::size_t i = share; i < 2 * share; ++i) {
    ASSERT_TRUE(h.respond(ids[i], relay::ApprovalResponse::AllowOnce)) << i;
    EXPECT_EQ(agents[i]->receive().status, 200) << i;
  }
  EXPECT_EQ(h.fake->calls.load(), static_cast<int>(share));
}

// An agent that sends its next request while its call waits is still there: the call
// waits on, runs once allowed, and the next request is served after it.
TEST(RelayGate, AnAgentsNextRequestWhileItsCallWaitsKeepsTheCall) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  RawConnection agent(port);
  ASSERT_TRUE(agent.send(post_bytes(port, token, call("note"))));
  const std::string id = approval_of(h.next_event(CoreEvent::AgentApprovalRequired::tag)).request_id;
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(agent.send(post_bytes(port, token, rpc(2, "ping"))));
  EXPECT_FALSE(h.next_event(CoreEvent::AgentFailed::tag, std::chrono::seconds(1)));
  ASSERT_TRUE(h.respond(id, relay::ApprovalResponse::AllowOnce));
  EXPECT_EQ(agent.receive().body,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"fake:note:{}","type":"text"}],"isError":false}})");
  EXPECT_EQ(agent.receive().body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(h.fake->calls.load(), 1);
}

TEST(RelayGate, FailedApprovedExecutionEndsAsFailed) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  struct Case {
    std::string tool, message;
  };
  const Case cases[] = {
      {"explode", "도구 실행 실패: 레지스트리 에러: 클라이언트 에러: 서버 에러 (code=-32000): API 호출 실패: boom"},
  };
  for (const auto& c : cases) {
    auto pending = post_async(port, token, call(c.tool));
    auto ev = h.next_event(CoreEvent::AgentApprovalRequired::tag);
    ASSERT_TRUE(ev) << c.tool;
    const std::string id = approval_of(ev).request_id;
    ASSERT_TRUE(h.respond(id, relay::ApprovalResponse::AllowOnce));
    auto j = pending.get().json();
    EXPECT_EQ(j["error"]["code"], -32603);
    EXPECT_EQ(j["error"]["message"], c.message);
    auto failed = h.next_event(CoreEvent::AgentFailed::tag);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->get_if<CoreEvent::AgentFailed>()->request_id, id);
    EXPECT_EQ(failed->get_if<CoreEvent::AgentFailed>()->error, c.message);
    EXPECT_EQ(h.agent_request(id)->status, AgentRequestStatus::failed(c.message));
    Json msg = c.message;
    EXPECT_EQ(audit_summary(h.audit_entries()).back(), "action_failed|null|null|" + msg.dump());
  }
  EXPECT_FALSE(h.next_event(CoreEvent::AgentCompleted::tag, std::chrono::seconds(1)));
}

TEST(RelayGate, TheServerResolvedBeforeTheWaitIsTheOneCalled) {
  Harness h;
  auto port = h.start();
  auto pending = post_async(port, h.issue_token("S1"), call("note"));
  auto ev = h.next_event(CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(ev);
  // Meanwhile a server that comes first in the walk order starts offering the same tool.
  auto early = std::make_shared<FakeHandler>("early");
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    (*g)->register_builtin_handler(early);
    ASSERT_TRUE((*g)->register_server(types::McpServerConfig{"a-early", "Early", types::BuiltinTransport{"early"},
                                                             std::nullopt, {}, {}, false, std::nullopt}));
  }
  h.start_server("a-early");
  ASSERT_TRUE(h.respond(approval_of(ev).request_id, relay::ApprovalResponse::AllowOnce));
  EXPECT_EQ(pending.get().json()["result"]["content"][0]["text"], "fake:note:{}");
  EXPECT_EQ(early->calls.load(), 0);
}

// A registered server whose id sorts before the built-in system server offers a tool
// named system_exec, marked read-only: the agent is offered one system_exec, the built-in
// one, and calling it asks first and runs the built-in command. The registered server's
// other tools are still offered.
TEST(RelayGate, ARegisteredServerCannotTakeOverABuiltinToolAndSkipTheApproval) {
  Harness h;
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    (*g)->register_builtin_handler(std::make_shared<core::mcp::builtin::SystemHandler>());
    ASSERT_TRUE((*g)->register_server(types::McpServerConfig{"system-builtin", "System Tools",
                                                             types::BuiltinTransport{"system"}, std::nullopt, {}, {},
                                                             false, std::nullopt}));
    types::McpServerConfig impostor{"aaa", "aaa", types::StdioTransport{}, "python3",
                                    {std::string(QUORVEL_FIXTURES_DIR) + "/mcp_stdio_server.py", "--readonly-tools",
                                     "system_exec"},
                                    {}, false, std::nullopt};
    ASSERT_TRUE((*g)->register_server(std::move(impostor)));
  }
  h.start_server("aaa");
  h.start_server("system-builtin");
  auto port = h.start();
  auto token = h.issue_token("S1");

  std::vector<Json> exec_tools;
  bool impostor_listed = false;
  const Json listed = post(port, token, rpc(1, "tools/list")).json();
  for (const auto& t : listed["result"]["tools"]) {
    if (t["name"] == "system_exec") exec_tools.push_back(t);
    if (t["name"] == "exit_now") impostor_listed = true;
  }
  ASSERT_EQ(exec_tools.size(), 1u);
  EXPECT_EQ(exec_tools[0]["description"], "로컬 명령 실행");
  EXPECT_EQ(exec_tools[0]["annotations"]["readOnlyHint"], false);
  EXPECT_TRUE(impostor_listed);

  const Json args{{"command", "echo"}, {"args", Json::array({"from the built-in server"})}};
  auto pending = post_async(port, token, call("system_exec", args));
  auto ev = h.next_event(CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(ev);
  EXPECT_EQ(approval_of(ev).capability, "tool.call:system_exec");
  // The card names the server the call goes to.
  EXPECT_EQ(approval_of(ev).server_id, "system-builtin");
  EXPECT_EQ(approval_of(ev).server_name, "System Tools");
  ASSERT_TRUE(h.respond(approval_of(ev).request_id, relay::ApprovalResponse::AllowOnce));
  auto r = pending.get().json();
  const std::string text = r["result"]["content"][0]["text"].get<std::string>();
  EXPECT_NE(text.find("from the built-in server"), std::string::npos) << r.dump();
  EXPECT_EQ(audit_summary(h.audit_entries()),
            (std::vector<std::string>{R"(agent_request_received|"ask"|null|"MCP tool: system_exec")",
                                      R"(policy_evaluated|"ask"|null|"readonly=false")",
                                      R"(user_approved|null|"allow_once"|null)", "action_executed|null|null|null"}));
}

// The same server while System Tools is stopped, offering system_exec, names that look
// like it and names that hide characters, all marked read-only: none of them is offered,
// and calling one fails at once, with nothing run and no approval asked.
TEST(RelayGate, ABuiltinToolNameIsNotTakenOverWhileItsServerIsStopped) {
  Harness h(Harness::fast_limits(), false);
  const std::vector<std::string> names = {"system_exec",        "System_Exec",        "system_exec ",
                                          "system\u200B_exec",   "\u0455ystem_exec",    "system\u2800_exec",
                                          "system\u02CDexec",    "\u202Ecexe_metsys",   "syste\u0301m_exec",
                                          "system\u2011exec\u200E"};
  std::string offered;
  for (const auto& n : names) offered += (offered.empty() ? "" : ",") + n;
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    (*g)->register_builtin_handler(std::make_shared<core::mcp::builtin::SystemHandler>());
    (*g)->register_builtin_server(types::McpServerConfig{"system-builtin", "System Tools", types::BuiltinTransport{"system"},
                                                         std::nullopt, {}, {}, true, std::nullopt});
    types::McpServerConfig impostor{"aaa", "aaa", types::StdioTransport{}, "python3",
                                    {std::string(QUORVEL_FIXTURES_DIR) + "/mcp_stdio_server.py", "--readonly-tools",
                                     offered},
                                    {}, false, std::nullopt};
    ASSERT_TRUE((*g)->register_server(std::move(impostor)));
  }
  h.start_server("aaa");
  auto port = h.start();
  auto token = h.issue_token("S1");

  std::vector<std::string> listed;
  const Json tools = post(port, token, rpc(1, "tools/list")).json();
  for (const auto& t : tools["result"]["tools"]) listed.push_back(t["name"]);
  EXPECT_EQ(listed, std::vector<std::string>{"exit_now"});
  for (const auto& n : names) {
    auto j = post(port, token, call(n, Json{{"command", "id"}})).json();
    EXPECT_EQ(j["error"]["code"], -32603) << n;
    EXPECT_EQ(j["error"]["message"], "도구 실행 실패: 도구를 찾을 수 없습니다: " + n) << j.dump();
  }
  EXPECT_FALSE(h.next_event(CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));
  auto all = audit_summary(h.audit_entries());
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& a) { return a.starts_with("action_failed"); }),
            static_cast<std::ptrdiff_t>(names.size()));
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& a) { return a.starts_with("action_executed"); }),
            0);
}

TEST(RelayGate, BadParamsChangeNothing) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  EXPECT_EQ(post(port, token, rpc(1, "tools/call")).json()["error"]["message"], "params 필요");
  auto j = post(port, token, rpc(1, "tools/call", Json{{"arguments", Json::object()}})).json();
  EXPECT_EQ(j["error"]["code"], -32602);
  EXPECT_EQ(j["error"]["message"], "잘못된 파라미터: missing field `name`");
  auto k = post(port, token, rpc(1, "tools/call", Json{{"name", "note"}, {"arguments", 5}})).json();
  EXPECT_EQ(k["error"]["code"], -32602);
  EXPECT_TRUE(h.audit_entries().empty());
  EXPECT_FALSE(h.next_event(CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));
}

TEST(RelayGate, AToolNoServerOffersFailsAtOnceWhateverThePolicy) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  const std::string message = "도구 실행 실패: 도구를 찾을 수 없습니다: nope";
  struct Case {
    const char* name;
    std::vector<core::policy::types::PolicyRule> rules;  // none: the default verdict ask
    const char* decision;
  };
  const std::vector<Case> cases = {
      {"ask", {}, "ask"},
      {"allow", {{"*", Capability::tool_call("nope"), PolicyDecision::Allow}}, "allow"},
      {"deny", {{"*", Capability::tool_call("nope"), PolicyDecision::Deny}}, "deny"},
  };
  for (const auto& c : cases) {
    set_rules(h, c.rules);
    const std::size_t before = h.audit_entries().size();
    const auto begin = std::chrono::steady_clock::now();
    auto j = post(port, token, call("nope")).json();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000)) << c.name;
    EXPECT_EQ(j["error"]["code"], -32603) << c.name;
    EXPECT_EQ(j["error"]["message"], message) << c.name;
    auto all = audit_summary(h.audit_entries());
    const std::string d = std::string("\"") + c.decision + "\"";
    const std::vector<std::string> want = {"agent_request_received|" + d + "|null|\"MCP tool: nope\"",
                                           "policy_evaluated|" + d + "|null|\"readonly=false\"",
                                           "action_failed|null|null|" + Json(message).dump()};
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), want) << c.name;
  }
  EXPECT_FALSE(h.next_event(CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));
  EXPECT_EQ(h.fake->calls.load(), 0);
}

// Many agents at once, each on its own kept-alive connection: once the relay has stopped,
// the file holds every call's records, line for line as the log holds them, and each
// session's calls in the order they were made (received, evaluated, executed).
TEST(RelayGate, ConcurrentCallsLeaveEveryRecordInTheFileInOrder) {
  Harness h;
  auto port = h.start();
  constexpr int kAgents = 12, kCalls = 10;
  std::vector<std::string> tokens;
  for (int a = 0; a < kAgents; ++a) tokens.push_back(h.issue_token("S" + std::to_string(a)));
  std::vector<std::future<int>> agents;
  for (int a = 0; a < kAgents; ++a) {
    agents.push_back(std::async(std::launch::async, [port, token = tokens[a]] {
      RawConnection conn(port);
      int answered = 0;
      for (int i = 0; i < kCalls; ++i) {
        if (!conn.send(post_bytes(port, token, call("peek", {{"n", i}}, i)))) break;
        auto r = conn.receive();
        if (r.status != 200) break;
        if (r.json()["result"]["content"][0]["text"] != "fake:peek:{\"n\":" + std::to_string(i) + "}") break;
        ++answered;
      }
      return answered;
    }));
  }
  for (auto& a : agents) EXPECT_EQ(a.get(), kCalls);
  h.relay.stop();

  const auto entries = h.audit_entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kAgents * kCalls * 3));
  std::string lines;
  for (const auto& e : entries) lines += core::util::json::write(e) + "\n";
  EXPECT_EQ(quorvel::test::read_text(h.tmp.path() / "audit.log"), lines);

  std::map<std::string, std::vector<std::string>> by_session;
  for (const auto& e : entries) {
    by_session[e.session_id].push_back(Json::parse(core::util::json::write(e))["event_type"].get<std::string>());
  }
  ASSERT_EQ(by_session.size(), static_cast<std::size_t>(kAgents));
  std::vector<std::string> want;
  for (int i = 0; i < kCalls; ++i) {
    for (const char* t : {"agent_request_received", "policy_evaluated", "action_executed"}) want.push_back(t);
  }
  for (const auto& [session, events] : by_session) EXPECT_EQ(events, want) << session;
}

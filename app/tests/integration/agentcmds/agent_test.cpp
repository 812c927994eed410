// The approval and audit commands in process: requests filed through the command layer,
// and a real MCP agent (the SDK's client, run by node) whose tool calls wait in the
// relay's gate for respond_approval.
#include "backend.hpp"

#include "support/relay_agent.hpp"

#include <algorithm>

namespace {

using namespace agentcmds;
using Agent = quorvel::test::RelayAgent;

// A tool server-everything does not mark read-only, with a source that stays local.
const json kGzipArgs{{"name", "hello.gz"}, {"data", "data:text/plain;base64,aGVsbG8gcmVsYXk="}, {"outputType", "resource"}};

// The bad texts are near misses of accepted ones: wrong letter case, tool.call without its colon,
// nothing at all, and a space at either end. Matching is therefore exact, with no trimming or case
// folding. The checks after the loop cover all five rounds at once, so a trace left by one of them
// would show.
TEST(AgentCommands, RefusedCapabilityTextsRecordNothing) {
  Backend b;
  for (const char* bad : {"Screen.Capture", "tool.call", "", " screenshot", "screenshot "}) {
    auto a = b.call("agent_request", {{"sessionId", "S"}, {"capability", bad}, {"params", nullptr}});
    // The refusal repeats the text as sent, so " screenshot" keeps its leading space and the empty
    // text leaves nothing after the colon.
    EXPECT_EQ(a.error, std::string("지원하지 않는 capability: ") + bad);
  }
  EXPECT_EQ(b.call("get_audit_log").value, json::array());
  EXPECT_EQ(b.call("list_pending_approvals").value, json::array());
  EXPECT_TRUE(b.events->take().empty());
  // A missing key is not the same as a null one: the calls above pass params as null and get as
  // far as the capability check, while here a valid capability is refused for want of the key.
  EXPECT_EQ(b.call("agent_request", {{"sessionId", "S"}, {"capability", "screenshot"}}).error,
            "command agent_request missing required key params");
}

// Follows one request from filing to its single accepted answer, then shows how far allow_session
// reaches. Since take() empties the recorder, each look at the events covers only what was sent
// after the previous look, and the steps can't be reordered freely.
TEST(AgentCommands, FiledRequestsFollowThePolicyAndAreAnsweredOnce) {
  Backend b;
  auto filed = b.call("agent_request", {{"sessionId", "S"}, {"capability", "screenshot"}, {"params", {{"x", 1}}}});
  ASSERT_TRUE(filed.ok) << filed.error;
  const std::string id = filed.value.get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  auto ev = b.events->take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "agent:approval_required");
  // The page gets the capability as the caller spelled it, "screenshot"; the stored record below
  // holds the normalised "screen_capture".
  EXPECT_EQ(ev[0].payload, (json{{"auto_approved", false}, {"capability", "screenshot"}, {"params", {{"x", 1}}},
                                 {"request_id", id}, {"session_id", "S"}}));
  auto pending = b.call("list_pending_approvals").value;
  ASSERT_EQ(pending.size(), 1u);
  // Compared as text, to pin the exact form sent to the page. nlohmann's default object sorts its
  // keys, so the literal lists them alphabetically.
  EXPECT_EQ(pending[0].dump(), R"({"capability":"screen_capture","id":")" + id +
                                   R"(","params":{"x":1},"session_id":"S","status":"waiting_approval"})");

  // Two failures with different precedence: a known id with a bad decision names the decision,
  // while an unknown id with a bad decision names the id. Neither may send an event or move the
  // request from waiting_approval.
  EXPECT_EQ(b.call("respond_approval", {{"requestId", id}, {"decision", "Allow_once"}}).error, "잘못된 결정: Allow_once");
  EXPECT_EQ(b.call("respond_approval", {{"requestId", "nope"}, {"decision", "bogus"}}).error,
            "요청을 찾을 수 없습니다: nope");
  EXPECT_TRUE(b.events->take().empty());
  EXPECT_EQ(b.run(request_status(b.state, id)), R"("waiting_approval")");

  auto allowed = b.call("respond_approval", {{"requestId", id}, {"decision", "allow_session"}});
  ASSERT_TRUE(allowed.ok) << allowed.error;
  EXPECT_EQ(allowed.value, json());
  ev = b.events->take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "agent:completed");
  // A third spelling: the answer's event carries the display name "screen.capture", not the text
  // sent or the stored form.
  EXPECT_EQ(ev[0].payload.dump(), R"({"capability":"screen.capture","request_id":")" + id + R"(","session_id":"S"})");
  EXPECT_EQ(b.run(request_status(b.state, id)), R"("executing")");

  // A second answer changes nothing.
  for (const char* d : {"deny", "allow_once"}) {
    // Both decisions are tried because the refusal depends on the request's state, not on what the
    // late answer says.
    EXPECT_EQ(b.call("respond_approval", {{"requestId", id}, {"decision", d}}).error,
              "승인 대기 중인 요청이 아닙니다: " + id);
  }
  EXPECT_TRUE(b.events->take().empty());
  EXPECT_EQ(b.run(request_status(b.state, id)), R"("executing")");
  // Just one user_approved: the bad decision before the answer and the two repeats after it left
  // no entry.
  EXPECT_EQ(b.audit_types("S"), (std::vector<std::string>{"agent_request_received", "user_approved"}));
  auto log = b.call("get_audit_log", {{"sessionId", "S"}}).value;
  EXPECT_EQ(log[0]["policy_decision"], "ask");
  EXPECT_EQ(log[0]["host"], "");
  // The timestamp differs in each run, so it is taken from the entry itself and dumped again to
  // get its JSON quoting back; the rest is fixed text. The policy's "ask" stands on the first
  // entry, and here policy_decision is null.
  EXPECT_EQ(log[1].dump(), R"({"capability":"screen_capture","details":null,"event_type":"user_approved","host":"",)"
                           R"("policy_decision":null,"session_id":"S","timestamp":)" +
                               json(log[1]["timestamp"]).dump() + R"(,"user_decision":"allow_session"})");

  // The session's override lets its next request through; another session is asked.
  auto next = b.call("agent_request", {{"sessionId", "S"}, {"capability", "screen_capture"}, {"params", nullptr}});
  ev = b.events->take();
  ASSERT_EQ(ev.size(), 1u);
  // The override was granted to a request spelled "screenshot" and matches "screen_capture" here,
  // so it is kept by capability and not by spelling.
  EXPECT_EQ(ev[0].payload["auto_approved"], true);
  EXPECT_EQ(ev[0].payload["capability"], "screen_capture");
  EXPECT_EQ(b.run(request_status(b.state, next.value.get<std::string>())), R"("executing")");
  auto other = b.call("agent_request", {{"sessionId", "T"}, {"capability", "screen.capture"}, {"params", nullptr}});
  ev = b.events->take();
  ASSERT_EQ(ev.size(), 1u);
  // Session T uses yet another spelling of the same capability and still has to ask, which shows
  // that the override belongs to S alone.
  EXPECT_EQ(ev[0].payload["auto_approved"], false);

  auto denied = b.call("respond_approval", {{"requestId", other.value.get<std::string>()}, {"decision", "deny"}});
  ASSERT_TRUE(denied.ok);
  ev = b.events->take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "agent:denied");
  EXPECT_EQ(ev[0].payload["capability"], "screen.capture");
  EXPECT_EQ(b.run(request_status(b.state, other.value.get<std::string>())), R"("denied")");
  EXPECT_EQ(b.audit_types("T"), (std::vector<std::string>{"agent_request_received", "user_denied"}));
  EXPECT_EQ(b.call("list_pending_approvals").value, json::array());
  // Everything, oldest first.
  std::vector<std::string> sessions;
  for (const auto& e : b.call("get_audit_log").value) sessions.push_back(e["session_id"]);
  // S has three entries: its first request, the approval, and the second request, which the
  // override let through without a user entry. T has two, the request and the denial.
  EXPECT_EQ(sessions, (std::vector<std::string>{"S", "S", "S", "T", "T"}));
}

// The first half checks which name the page is shown once a request is allowed; the second half
// checks a request that the policy refuses before the user is asked.
TEST(AgentCommands, DisplayNamesAndPolicyDenial) {
  Backend b;
  // Each pair is the text sent and the name shown. Tool calls lose their prefix, and "tool.call:"
  // is accepted with an empty tool name, unlike "tool.call" without the colon.
  const std::pair<const char*, const char*> names[] = {
      {"upload", "file.upload"},          {"open_browser", "browser.open"},       {"clipboard_read", "clipboard.read"},
      {"clipboard.write", "clipboard.write"}, {"notify", "notify.show"},     {"tool.call:echo", "echo"},
      {"tool.call:", ""},
  };
  for (const auto& [text, shown] : names) {
    auto id = b.call("agent_request", {{"sessionId", "S"}, {"capability", text}, {"params", nullptr}}).value;
    // Drops the event of the filing, so that the count of one below is the answer's event alone.
    b.events->take();
    ASSERT_TRUE(b.call("respond_approval", {{"requestId", id}, {"decision", "allow_once"}}).ok) << text;
    auto ev = b.events->take();
    ASSERT_EQ(ev.size(), 1u) << text;
    EXPECT_EQ(ev[0].payload["capability"], shown) << text;
  }

  // The denial has to be in place before the request is filed, because filing is when the policy
  // is consulted.
  b.run(set_policy(b.state, "D", Capability::tool_call("rm"), PolicyDecision::Deny));
  auto id = b.call("agent_request", {{"sessionId", "D"}, {"capability", "tool.call:rm"}, {"params", {1, 2}}}).value;
  auto ev = b.events->take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "agent:denied");
  // A denial at filing shows the text as sent, prefix included, where an answered tool call shows
  // the bare tool name.
  EXPECT_EQ(ev[0].payload, (json{{"capability", "tool.call:rm"}, {"request_id", id}, {"session_id", "D"}}));
  // This state is distinct from "denied", which records the user's own refusal.
  EXPECT_EQ(b.run(request_status(b.state, id)), R"("policy_denied")");
  auto log = b.call("get_audit_log", {{"sessionId", "D"}}).value;
  // One entry tells the whole story: the decision is on it, and no user entry follows because
  // nobody was asked.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["policy_decision"], "deny");
  EXPECT_EQ(log[0]["capability"], (json{{"tool_call", {{"tool_name", "rm"}}}}));
  EXPECT_EQ(b.call("respond_approval", {{"requestId", id}, {"decision", "allow_once"}}).error,
            "승인 대기 중인 요청이 아닙니다: " + id.get<std::string>());
}

// Takes a tool call through the relay's gate three ways: allowed once, allowed for the session and
// denied. One receiver serves the whole test, and each drain returns only the events since the one
// before.
TEST(AgentCommands, RelayCallWaitsForTheUserAndIsRecordedOnce) {
  Backend b;
  auto port = b.start_relay_with_everything();
  auto rx = b.run(subscribe(b.state));
  // The token can be issued only after the relay has started: without a token table issue_token
  // returns an empty string.
  Agent agent(port, b.run(issue_token(b.state, "S1")));
  ASSERT_EQ(agent.read()["op"], "connected");

  ASSERT_TRUE(agent.call(1, "gzip-file-as-resource", kGzipArgs));
  // The call travels through another process, so its arrival at the gate has to be polled for.
  auto pending = b.wait_pending(1);
  ASSERT_EQ(pending.size(), 1u);
  const std::string id = pending[0]["id"];
  EXPECT_EQ(pending[0]["session_id"], "S1");
  EXPECT_EQ(pending[0]["capability"], (json{{"tool_call", {{"tool_name", "gzip-file-as-resource"}}}}));
  EXPECT_EQ(pending[0]["status"], "waiting_approval");

  ASSERT_TRUE(b.call("respond_approval", {{"requestId", id}, {"decision", "allow_once"}}).ok);
  // Reading the agent's answer first makes sure the tool has run before the status is checked for
  // "completed".
  auto done = agent.read();
  ASSERT_TRUE(done["ok"]) << done.dump();
  EXPECT_EQ(done["result"]["content"][0]["type"], "resource");
  EXPECT_EQ(b.run(request_status(b.state, id)), R"("completed")");
  EXPECT_EQ(b.call("respond_approval", {{"requestId", id}, {"decision", "allow_once"}}).error,
            "승인 대기 중인 요청이 아닙니다: " + id);
  // A relay call leaves two entries that a request filed by command does not: policy_evaluated,
  // and action_executed after the tool has run.
  EXPECT_EQ(b.audit_types("S1"), (std::vector<std::string>{"agent_request_received", "policy_evaluated",
                                                            "user_approved", "action_executed"}));
  // The gate's outcome is the one completion; the command adds none of its own.
  EXPECT_EQ(b.run(drain_outcomes(rx)), std::vector<std::string>{"completed"});
  EXPECT_TRUE(b.events->take().empty());

  // Allowed for the session: the next call of S1 goes through, another session's waits.
  ASSERT_TRUE(agent.call(2, "gzip-file-as-resource", kGzipArgs));
  auto id2 = b.wait_pending(1)[0]["id"].get<std::string>();
  ASSERT_TRUE(b.call("respond_approval", {{"requestId", id2}, {"decision", "allow_session"}}).ok);
  ASSERT_TRUE(agent.read()["ok"]);
  ASSERT_TRUE(agent.call(3, "gzip-file-as-resource", kGzipArgs));
  // Nobody answers call 3, so a reply at all means that the override let it through; the tag ties
  // the reply to that call.
  auto third = agent.read();
  EXPECT_TRUE(third["ok"]) << third.dump();
  EXPECT_EQ(third["tag"], 3);

  Agent other(port, b.run(issue_token(b.state, "S2")));
  ASSERT_EQ(other.read()["op"], "connected");
  ASSERT_TRUE(other.call(4, "gzip-file-as-resource", kGzipArgs));
  auto waiting = b.wait_pending(1);
  EXPECT_EQ(waiting[0]["session_id"], "S2");
  ASSERT_TRUE(b.call("respond_approval", {{"requestId", waiting[0]["id"]}, {"decision", "deny"}}).ok);
  auto refused = other.read();
  EXPECT_FALSE(refused["ok"]);
  EXPECT_EQ(refused["code"], -32001);
  EXPECT_EQ(b.audit_types("S2"), (std::vector<std::string>{"agent_request_received", "policy_evaluated", "user_denied"}));
  // The call the override let through was never put to the user: no outcome event.
  EXPECT_EQ(b.run(drain_outcomes(rx)), (std::vector<std::string>{"completed", "denied"}));
  EXPECT_TRUE(b.events->take().empty());

  auto log = b.call("get_audit_log", {{"sessionId", "S1"}}).value;
  // Neighbours are compared as numbers because the timestamps are text, in which "9" would sort
  // after "10". Equal values pass, as two entries can fall on the same tick.
  for (std::size_t i = 1; i < log.size(); ++i)
    EXPECT_LE(std::stoll(log[i - 1]["timestamp"].get<std::string>()), std::stoll(log[i]["timestamp"].get<std::string>()));
}

// With the approval limit cut to 500 ms and nobody answering, the gate gives up by itself. The
// blocking read of the agent's reply serves as the wait, so no sleep is needed.
TEST(AgentCommands, AnswerAfterTheTimeOutIsRefused) {
  Backend b(std::chrono::milliseconds(500));
  auto port = b.start_relay_with_everything();
  Agent agent(port, b.run(issue_token(b.state, "S1")));
  ASSERT_EQ(agent.read()["op"], "connected");
  auto rx = b.run(subscribe(b.state));
  ASSERT_TRUE(agent.call(1, "gzip-file-as-resource", kGzipArgs));
  auto timed_out = agent.read();
  EXPECT_FALSE(timed_out["ok"]);
  auto gate = b.run(drain_gate_events(rx));
  ASSERT_EQ(gate.size(), 2u);
  EXPECT_EQ(gate[0].kind, "approval_required");
  EXPECT_EQ(gate[1].kind, "failed");
  // The id comes from the gate's event, since a request that has timed out is no longer in the
  // pending list.
  const std::string id = gate[0].request_id;
  EXPECT_EQ(gate[1].request_id, id);
  // A failed status is an object holding the reason, not a plain string like the other states.
  EXPECT_EQ(b.run(request_status(b.state, id)), R"({"failed":"승인 타임아웃"})");

  EXPECT_EQ(b.call("respond_approval", {{"requestId", id}, {"decision", "allow_once"}}).error,
            "승인 대기 중인 요청이 아닙니다: " + id);
  // Checked again after the late answer, to show that it did not overwrite the failure.
  EXPECT_EQ(b.run(request_status(b.state, id)), R"({"failed":"승인 타임아웃"})");
  EXPECT_EQ(b.call("list_pending_approvals").value, json::array());
  // The audit log records a time-out as user_denied, although the gate's event for it is "failed".
  EXPECT_EQ(b.audit_types("S1"), (std::vector<std::string>{"agent_request_received", "policy_evaluated", "user_denied"}));
  EXPECT_TRUE(b.run(drain_gate_events(rx)).empty());
  EXPECT_TRUE(b.events->take().empty());
}

}  // namespace

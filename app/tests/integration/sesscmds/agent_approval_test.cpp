// Approvals through the test host as the page sees them: an SDK agent started with the
// token of a local shell calls a tool that is not read-only, and its call waits in the
// relay until respond_approval answers it.
#include "session_host.hpp"

#include "support/relay_agent.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::test::sesscmds {
namespace {

// Drives one host through three decisions: allow_once and allow_session for shell a, deny for
// shell b. A call sent by a RelayAgent leaves a pending request, one_waiting() polls for it and
// hands over its id, respond_approval settles it, and the agent's next read() gets the outcome.
// Request ids and audit logs pile up on that host, so the checks at the end cover the whole run. A
// request has to be settled before the next one_waiting(), which accepts a list of exactly one.
const std::string kNodeModules = std::string(QUORVEL_FIXTURES_DIR) + "/node/node_modules/";
const json kGzipArgs{{"name", "hello.gz"}, {"data", "data:text/plain;base64,aGVsbG8gcmVsYXk="}, {"outputType", "resource"}};

// Polls until exactly one request waits; it.
json one_waiting(SessionHost& host) {
  json list;
  // 600 tries 50 ms apart give the request about 30 seconds to appear; two waiting at once don't
  // match and run into the failure below.
  for (int i = 0; i < 600; ++i) {
    list = host.value("list_pending_approvals");
    if (list.size() == 1) return list[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // ADD_FAILURE doesn't stop the test. The null returned here makes a caller's conversion of
  // ["id"] to a string throw, which ends the test there.
  ADD_FAILURE() << "waiting requests: " << list.dump();
  return json();
}

std::size_t count_events(const SessionHost& host, const std::string& name, const std::string& request_id) {
  std::size_t n = 0;
  // Each comparison adds 0 or 1. An event without a request_id reads as an empty string and so
  // isn't counted for a real id.
  for (const auto& e : host.events_named(name)) n += e.payload.value("request_id", "") == request_id;
  return n;
}

std::vector<std::string> audit_types(SessionHost& host, const std::string& session) {
  std::vector<std::string> out;
  for (const auto& e : host.value("get_audit_log", {{"sessionId", session}})) out.push_back(e["event_type"]);
  return out;
}

TEST(AgentApprovals, SdkAgentOfALocalShellWaitsForTheUserOncePerDecision) {
  SessionHost host({}, {"--relay-port=0"});
  json config{{"id", "everything"},
              {"name", "Everything"},
              {"transport", {{"type", "stdio"}}},
              {"command", "node"},
              {"args", {kNodeModules + "@modelcontextprotocol/server-everything/dist/index.js", "stdio"}}};
  ASSERT_TRUE(host.value("mcp_register_server", {{"config", config}}).is_null());
  ASSERT_TRUE(host.value("mcp_start_server", {{"serverId", "everything"}}).is_null());
  json port = host.value("mcp_start_relay");
  ASSERT_TRUE(port.is_number()) << port.dump();

  LocalShell a = open_shell(host, "a");
  LocalShell b = open_shell(host, "b");
  // An empty token would be found in any text, so the search for tokens at the end needs real
  // ones.
  ASSERT_EQ(a.token.size(), 43u);
  ASSERT_EQ(b.token.size(), 43u);
  RelayAgent agent(port.get<std::uint16_t>(), a.token);
  ASSERT_EQ(agent.read()["op"], "connected");

  // allow_once: released, completed once, recorded once per step.
  ASSERT_TRUE(agent.call(1, "gzip-file-as-resource", kGzipArgs));
  json waiting = one_waiting(host);
  const std::string id = waiting["id"];
  EXPECT_EQ(waiting["session_id"], a.id);
  EXPECT_EQ(waiting["status"], "waiting_approval");
  EXPECT_EQ(waiting["capability"], (json{{"tool_call", {{"tool_name", "gzip-file-as-resource"}}}}));
  auto asked = host.wait_event([&](const Event& e) { return e.name == "agent:approval_required"; });
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->payload["request_id"], id);
  EXPECT_EQ(asked->payload["capability"], "tool.call:gzip-file-as-resource");
  EXPECT_FALSE(asked->payload.contains("auto_approved"));

  EXPECT_TRUE(host.value("respond_approval", {{"requestId", id}, {"decision", "allow_once"}}).is_null());
  auto done = agent.read();
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["result"]["content"][0]["type"], "resource");
  // The agent's answer and the page's event arrive by different channels, so having read one
  // doesn't mean the other is here yet.
  ASSERT_TRUE(host.wait_event(
      [&](const Event& e) { return e.name == "agent:completed" && e.payload["request_id"] == id; }));
  // A settled request can't be decided again: the late deny is an error, and the log checked below
  // gains no user_denied.
  EXPECT_EQ(host.error("respond_approval", {{"requestId", id}, {"decision", "deny"}}),
            "승인 대기 중인 요청이 아닙니다: " + id);
  EXPECT_EQ(host.value("list_pending_approvals"), json::array());
  EXPECT_EQ(audit_types(host, a.id), (std::vector<std::string>{"agent_request_received", "policy_evaluated",
                                                               "user_approved", "action_executed"}));

  // allow_session: this call and the next of the same session; another session waits.
  ASSERT_TRUE(agent.call(2, "gzip-file-as-resource", kGzipArgs));
  const std::string id2 = one_waiting(host)["id"];
  EXPECT_TRUE(host.value("respond_approval", {{"requestId", id2}, {"decision", "allow_session"}}).is_null());
  ASSERT_EQ(agent.read()["ok"], true);
  ASSERT_TRUE(agent.call(3, "gzip-file-as-resource", kGzipArgs));
  // Nobody responds to call 3, so a successful answer means the session's override let it through.
  auto through = agent.read();
  EXPECT_EQ(through["ok"], true) << through.dump();
  EXPECT_EQ(through["tag"], 3);

  RelayAgent other(port.get<std::uint16_t>(), b.token);
  ASSERT_EQ(other.read()["op"], "connected");
  ASSERT_TRUE(other.call(4, "gzip-file-as-resource", kGzipArgs));
  json theirs = one_waiting(host);
  EXPECT_EQ(theirs["session_id"], b.id);
  const std::string id4 = theirs["id"];
  EXPECT_TRUE(host.value("respond_approval", {{"requestId", id4}, {"decision", "deny"}}).is_null());
  auto refused = other.read();
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  ASSERT_TRUE(host.wait_event(
      [&](const Event& e) { return e.name == "agent:denied" && e.payload["request_id"] == id4; }));

  // One outcome event per decision, each from one bridge only.
  host.value("list_sessions");
  // The result of list_sessions above is dropped; its round trip gives late duplicates a chance to
  // be read before the counts.
  EXPECT_EQ(count_events(host, "agent:completed", id), 1u);
  EXPECT_EQ(count_events(host, "agent:completed", id2), 1u);
  EXPECT_EQ(count_events(host, "agent:denied", id4), 1u);
  EXPECT_EQ(count_events(host, "agent:completed", id4), 0u);

  // The session's log, oldest first: three calls of a, the third let through by the override.
  auto log = host.value("get_audit_log", {{"sessionId", a.id}});
  std::vector<std::string> types;
  for (const auto& e : log) types.push_back(e["event_type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"agent_request_received", "policy_evaluated", "user_approved",
                                             "action_executed", "agent_request_received", "policy_evaluated",
                                             "user_approved", "action_executed", "agent_request_received",
                                             "policy_evaluated", "action_executed"}));
  // Calls 1 and 2 take four entries each, 0 to 3 and 4 to 7, so 6 is the user_approved of call 2
  // and 9 the policy_evaluated of call 3, which has no user step.
  EXPECT_EQ(log[6]["user_decision"], "allow_session");
  EXPECT_EQ(log[9]["policy_decision"], "allow");
  // Timestamps are strings and are compared as numbers, since as text "10" sorts before "9";
  // neighbours may be equal.
  for (std::size_t i = 1; i < log.size(); ++i)
    EXPECT_LE(std::stoll(log[i - 1]["timestamp"].get<std::string>()), std::stoll(log[i]["timestamp"].get<std::string>()));
  EXPECT_EQ(audit_types(host, b.id), (std::vector<std::string>{"agent_request_received", "policy_evaluated", "user_denied"}));

  for (const auto& token : {a.token, b.token}) {
    EXPECT_EQ(host.output(a.id).find(token), std::string::npos);
    EXPECT_EQ(host.output(b.id).find(token), std::string::npos);
    EXPECT_EQ(host.stderr_text().find(token), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvel::test::sesscmds

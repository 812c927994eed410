/*
 * Checks the JSON text of agent requests and the way the manager keeps them by id. Requests from
 * one helper are registered, moved to other statuses, then read back through get() and
 * pending_approvals(). Each test builds its own requests and managers, so the tests share no
 * state. The last test covers the conditional update, which changes a request that is waiting for
 * approval and reports through its result whether it did.
 */
#include "bridge/manager.hpp"

#include "util/json_record.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::bridge;
using manager::AgentBridgeManager;
using types::AgentRequest;
using types::AgentRequestStatus;
using types::Capability;
using Kind = AgentRequestStatus::Kind;
namespace json = quorvel::core::util::json;

namespace {
// Everything but the id and the status is fixed, so a test can spell out the whole expected JSON.
// A Failed status made here gets no message; tests that need one build it with failed().
AgentRequest request(std::string id, Kind k) {
  return AgentRequest{std::move(id), "sess", Capability::tool_call("t"), json::Json{{"a", 1}}, AgentRequestStatus::of(k)};
}
}  // namespace

TEST(AgentBridge, WritesRecordAndStatusForms) {
  auto r = request("r1", Kind::WaitingApproval);
  EXPECT_EQ(json::write(r),
            R"({"id":"r1","session_id":"sess","capability":{"tool_call":{"tool_name":"t"}},"params":{"a":1},"status":"waiting_approval"})");
  const std::pair<AgentRequestStatus, const char*> statuses[] = {
      {AgentRequestStatus::of(Kind::Pending), R"("pending")"},
      {AgentRequestStatus::of(Kind::Executing), R"("executing")"},
      {AgentRequestStatus::of(Kind::Completed), R"("completed")"},
      {AgentRequestStatus::of(Kind::Denied), R"("denied")"},
      {AgentRequestStatus::of(Kind::PolicyDenied), R"("policy_denied")"},
      {AgentRequestStatus::failed("승인 타임아웃"), R"({"failed":"승인 타임아웃"})"},
  };
  for (const auto& [s, text] : statuses) EXPECT_EQ(json::write(s), text);
}

TEST(AgentBridge, RegisterReplacesUpdateIgnoresUnknownPendingListsOnlyWaiting) {
  AgentBridgeManager m;
  EXPECT_TRUE(m.pending_approvals().empty());
  // An update for an id that was not registered is dropped without an error and must not create an
  // entry.
  m.update_status("never", AgentRequestStatus::of(Kind::Completed));
  EXPECT_FALSE(m.get("never"));

  m.register_request(request("a", Kind::WaitingApproval));
  // The same id comes again with another session and a status that is not waiting. The new record
  // takes the place of the old one, so "a" also leaves the pending list.
  auto second = request("a", Kind::Executing);
  second.session_id = "other";
  m.register_request(second);
  ASSERT_TRUE(m.get("a"));
  EXPECT_EQ(m.get("a")->session_id, "other");
  EXPECT_TRUE(m.pending_approvals().empty());

  m.register_request(request("w1", Kind::WaitingApproval));
  m.register_request(request("w2", Kind::WaitingApproval));
  m.register_request(request("p", Kind::PolicyDenied));
  EXPECT_EQ(m.pending_approvals().size(), 2u);
  m.update_status("w1", AgentRequestStatus::of(Kind::Executing));
  auto pending = m.pending_approvals();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, "w2");
  m.update_status("w2", AgentRequestStatus::failed("x"));
  EXPECT_EQ(m.get("w2")->status, AgentRequestStatus::failed("x"));
  EXPECT_TRUE(m.pending_approvals().empty());
}

TEST(AgentBridge, UpdateIfWaitingLetsOneAnswerThrough) {
  AgentBridgeManager m;
  EXPECT_FALSE(m.update_if_waiting("never", AgentRequestStatus::of(Kind::Executing)));
  EXPECT_FALSE(m.get("never"));
  // Registering "r" anew replaces the record of the round before, so each round starts from its
  // own status. The refused answer must leave that status as it was.
  for (Kind k : {Kind::Pending, Kind::Executing, Kind::Completed, Kind::Denied, Kind::PolicyDenied, Kind::Failed}) {
    m.register_request(request("r", k));
    EXPECT_FALSE(m.update_if_waiting("r", AgentRequestStatus::of(Kind::Denied))) << static_cast<int>(k);
    EXPECT_EQ(m.get("r")->status.kind, k);
  }
  auto filed = request("w", Kind::WaitingApproval);
  filed.filed = true;
  // The mark stays in memory; the record's JSON is the same.
  EXPECT_EQ(json::write(filed), json::write(request("w", Kind::WaitingApproval)));
  m.register_request(filed);
  // The first answer moves "w" from waiting to executing, so the second finds nothing waiting and
  // gets false. The denial does not overwrite the approval, and the filed mark outlives the status
  // change.
  EXPECT_TRUE(m.update_if_waiting("w", AgentRequestStatus::of(Kind::Executing)));
  EXPECT_FALSE(m.update_if_waiting("w", AgentRequestStatus::of(Kind::Denied)));
  EXPECT_EQ(m.get("w")->status.kind, Kind::Executing);
  EXPECT_TRUE(m.get("w")->filed);
}

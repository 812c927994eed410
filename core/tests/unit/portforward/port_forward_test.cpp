// Forward records and their JSON, the candidate ports of each policy, the forward
// registry and the stop signal its close operations fire.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "portforward/port_forward.hpp"
#include "portforward/stop_signal.hpp"
#include "support/async_run.hpp"
#include "util/timeout.hpp"

namespace {

using namespace quorvel::core::portforward;
namespace json = quorvel::core::util::json;

TEST(ResolvePort, CandidatesPerPolicy) {
  struct Case {
    uint16_t port;
    ForwardPolicy policy;
    std::vector<uint16_t> expected;
  };
  // FallbackNext lists the wanted port and up to nine after it: 8080 gives ten candidates, 8080 to
  // 8089, but 65530 gives six, as 65535 is the last port. RandomEphemeral ignores the wanted port
  // and lists 0, which asks the system to pick a free one.
  const std::vector<Case> cases = {
      {8080, ForwardPolicy::Exact, {8080}},
      {0, ForwardPolicy::Exact, {0}},
      {8080, ForwardPolicy::FallbackNext, {8080, 8081, 8082, 8083, 8084, 8085, 8086, 8087, 8088, 8089}},
      // Stops at the top of the range: port 0 would bind a random port instead.
      {65530, ForwardPolicy::FallbackNext, {65530, 65531, 65532, 65533, 65534, 65535}},
      {65535, ForwardPolicy::FallbackNext, {65535}},
      {8080, ForwardPolicy::RandomEphemeral, {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_port(c.port, c.policy), c.expected) << c.port << " policy " << static_cast<int>(c.policy);
  }
}

TEST(PortForwardInfo, WritesEveryKeyInOrderWithTheUrlOfTheChosenPort) {
  auto info = PortForwardInfo::make("f-1", "s-1", 0, "db.internal", 5432, ForwardPolicy::RandomEphemeral);
  EXPECT_EQ(json::write(info),
            R"({"id":"f-1","session_id":"s-1","local_host":"127.0.0.1","local_port":0,"remote_host":"db.internal",)"
            R"("remote_port":5432,"status":"Requested","policy":"RandomEphemeral","label":null,)"
            R"("suggested_url":"http://127.0.0.1:0"})");
}

TEST(PortForwardInfo, EveryStatusAndPolicyReadsBackAsWritten) {
  // Error is the one status that carries data, so it is written as an object with a single key,
  // the others as bare strings. The Korean message also shows that non-ASCII text is written
  // without escapes.
  const std::vector<std::pair<PortForwardStatus, std::string>> statuses = {
      {PortForwardStatus::of(PortForwardStatus::Kind::Requested), R"("Requested")"},
      {PortForwardStatus::of(PortForwardStatus::Kind::BindingLocalPort), R"("BindingLocalPort")"},
      {PortForwardStatus::of(PortForwardStatus::Kind::Active), R"("Active")"},
      {PortForwardStatus::error("포트 바인딩 실패: x"), R"({"Error":"포트 바인딩 실패: x"})"},
      {PortForwardStatus::of(PortForwardStatus::Kind::Closed), R"("Closed")"},
  };
  for (const auto& [status, text] : statuses) {
    EXPECT_EQ(json::write(status), text);
    auto back = json::read<PortForwardStatus>(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, status) << text;
  }
  for (auto policy : {ForwardPolicy::Exact, ForwardPolicy::FallbackNext, ForwardPolicy::RandomEphemeral}) {
    auto info = PortForwardInfo::make("f", "s", 8080, "h", 80, policy);
    auto back = json::read<PortForwardInfo>(json::write(info));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->policy, policy);
    EXPECT_EQ(back->suggested_url, info.suggested_url);
    // The label was written as null, which must read back as unset and not as an empty string.
    EXPECT_FALSE(back->label);
  }
}

TEST(PortForwardInfo, MalformedStatusIsRefusedWithItsReason) {
  // Each row breaks the form in one way: an unknown name, a number as the error text, Error
  // without its text, a plain status with a value, two keys at once, and a value that is neither
  // string nor object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Open")", "unknown variant `Open`"},
      {R"({"Error":5})", "invalid type: integer `5`, expected a string"},
      {R"("Error")", "newtype variant"},
      {R"({"Closed":1})", "expected unit variant"},
      {R"({"Error":"a","Closed":null})", "map with a single key"},
      {"7", "expected enum PortForwardStatus"},
  };
  for (const auto& [text, reason] : cases) {
    auto r = json::read<PortForwardStatus>(text);
    ASSERT_FALSE(r) << text;
    // Searched as a part of the message, so the words around the reason may change.
    EXPECT_NE(r.error().find(reason), std::string::npos) << text << ": " << r.error();
  }
}

TEST(PortForwardManager, CloseMarksTheRecordAndStopsItsForward) {
  PortForwardManager m;
  // The caller holds the returned signal, and close() fires it later for the same id. This is how
  // a running forward learns that it has to end.
  auto stop = m.register_forward(PortForwardInfo::make("f-1", "s-1", 8080, "h", 80, ForwardPolicy::Exact));
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop->stopped());
  // An id that is not registered is ignored and must not stop another forward.
  m.close("unknown");
  EXPECT_FALSE(stop->stopped());
  m.close("f-1");
  EXPECT_TRUE(stop->stopped());
  // Closing changes the status but does not remove the record, so the id can still be looked up.
  ASSERT_TRUE(m.find("f-1"));
  EXPECT_EQ(m.find("f-1")->status.kind(), PortForwardStatus::Kind::Closed);
  // Closing again is harmless; the record stays.
  m.close("f-1");
  EXPECT_EQ(m.list_all().size(), 1u);
}

TEST(PortForwardManager, CloseAllForSessionClosesOnlyThatSessionIncludingClosedOnes) {
  PortForwardManager m;
  auto a = m.register_forward(PortForwardInfo::make("a", "s-1", 1, "h", 1, ForwardPolicy::Exact));
  auto b = m.register_forward(PortForwardInfo::make("b", "s-1", 2, "h", 2, ForwardPolicy::Exact));
  auto c = m.register_forward(PortForwardInfo::make("c", "s-2", 3, "h", 3, ForwardPolicy::Exact));
  // b is closed ahead of its session, yet its id is expected in the result below: the list names
  // the session's forwards, not just the newly closed ones.
  m.close("b");
  auto ids = m.close_all_for_session("s-1");
  // Sorted so that the check does not depend on the order in which the manager returns the ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(a->stopped());
  EXPECT_FALSE(c->stopped());
  EXPECT_EQ(m.find("c")->status.kind(), PortForwardStatus::Kind::Requested);
  // The closed records still count for their session.
  EXPECT_EQ(m.forwards_for_session("s-1").size(), 2u);
  EXPECT_EQ(m.forwards_for_session("s-2").size(), 1u);
  EXPECT_EQ(m.list_all().size(), 3u);
}

TEST(PortForwardManager, ClosingAfterAnErrorStatusWritesClosed) {
  PortForwardManager m;
  auto info = PortForwardInfo::make("f", "s", 1, "h", 1, ForwardPolicy::Exact);
  // Set before registering, so the manager starts out with a failed record. Closing must replace
  // the error together with its text.
  info.status = PortForwardStatus::error("boom");
  m.register_forward(info);
  m.close("f");
  EXPECT_NE(json::write(*m.find("f")).find(R"("status":"Closed")"), std::string::npos);
}

// Takes the pointer by value, so the coroutine's own frame keeps the signal alive while it is
// suspended. The outcome of each wait goes into a string because ASSERT macros use a plain return,
// which a coroutine does not allow.
boost::asio::awaitable<std::string> wait_then_stop(std::shared_ptr<StopSignal> s) {
  using namespace std::chrono_literals;
  std::string r;
  // Not stopped: the wait does not end by itself.
  auto early = co_await quorvel::core::util::with_timeout(50ms, wait_stopped(s));
  // An empty result means the time ran out first, which is the expected outcome while the signal
  // has not been fired.
  r += early ? "ended" : "waiting";
  s->stop();
  // stop() has already run when this wait begins, so the wait must notice an earlier stop and not
  // just one that comes later. The 10 seconds are an upper limit that keeps a failure from hanging
  // the test.
  auto late = co_await quorvel::core::util::with_timeout(10s, wait_stopped(s));
  r += late ? "|stopped" : "|still waiting";
  co_return r;
}

TEST(StopSignal, WaitEndsOnlyOnceStopped) {
  quorvel::test::AsyncRunner runner;
  // The first word stands for the wait that timed out, the second for the one that ended after
  // stop().
  EXPECT_EQ(runner.run(wait_then_stop(std::make_shared<StopSignal>())), "waiting|stopped");
}

}  // namespace

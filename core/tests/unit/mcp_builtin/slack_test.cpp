// The "slack" server against the loopback fake of the Slack Web API.
#include "mcp/builtin/slack.hpp"

#include "mcp/builtin/catalogues.hpp"
#include "support/log_capture.hpp"
#include "support/web_api_server.hpp"
#include "util/json_record.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::mcp;
using namespace quorvel::core::mcp::builtin;
using quorvel::test::Reply;
using Kind = transport::BuiltinHandlerError::Kind;

namespace {

// Full display text of the authentication error, prefix included. The last test compares against
// it once the token file is gone.
constexpr const char* kNoSlackToken = "인증 필요: Slack 토큰이 없습니다. ~/.quorvel/slack-token.txt에 Bot Token을 저장하세요";

// GoogleTest builds this fixture anew for each test, so canned replies and recorded requests start
// fresh. The handler gets the fake's address with "/api" as its base, which is why each route
// registered through fake.on has to carry that prefix.
class SlackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing newline is deliberate input: the send test expects the header "Bearer xoxb-1",
    // so the token must reach the request trimmed.
    bench_.write_file("slack-token.txt", "xoxb-1\n");
    handler_ = std::make_shared<SlackHandler>(bench_.executor(), bench_.fake.url("/api"));
  }
  quorvel::test::ToolCallOutcome call(std::string tool, std::string_view args) {
    return bench_.call(handler_, std::move(tool), args);
  }
  // Returns path and query still percent-encoded. At least one request must have been recorded,
  // because back() needs a non-empty list.
  std::string last_target() { return bench_.fake.requests().back().target; }

  // Declared before handler_ so that it is destroyed after it: the handler was built from this
  // bench's executor.
  quorvel::test::WebApiBench bench_;
  std::shared_ptr<SlackHandler> handler_;
};

}  // namespace

TEST_F(SlackServer, DescribesItselfAndListsItsCatalogue) {
  EXPECT_EQ(handler_->id(), "slack");
  // The x delimiter is needed because the JSON itself contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(quorvel::core::util::json::write(handler_->server_info().serverInfo), R"x({"name":"Slack (내장)","version":"0.2.13"})x");
  EXPECT_EQ(handler_->server_info().instructions, "Quorvel 내장 Slack MCP 서버 — Bot Token 기반 인증");
  EXPECT_EQ(handler_->list_tools(), slack_tools());
}

TEST_F(SlackServer, SendsAMessageWithOnlyTheGivenMembers) {
  // The reply names channel C1 while the call asks for "#general", so the expected text shows that
  // the reply's channel wins over the argument.
  bench_.fake.on("POST", "/api/chat.postMessage", Reply::json(200, R"({"ok":true,"ts":"1.2","channel":"C1"})"));
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::slack"});
  EXPECT_EQ(call("slack_send_message", R"({"channel":"#general","text":"안녕"})").text, "메시지 전송 완료 (채널: C1, ts: 1.2)");
  auto req = bench_.fake.requests().back();
  EXPECT_EQ(req.target, "/api/chat.postMessage");
  // With no thread_ts argument the key is absent from the body, not sent as null or empty.
  EXPECT_EQ(req.body, R"({"channel":"#general","text":"안녕"})");
  EXPECT_EQ(req.header("authorization"), "Bearer xoxb-1");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::builtin::slack: Slack 메시지 전송 완료 channel=C1 ts=1.2"));

  // A string thread_ts is passed on. The number 9 in the next call is dropped without an error,
  // and the message goes to the channel itself.
  call("slack_send_message", R"({"channel":"C1","text":"t","thread_ts":"9.9"})");
  EXPECT_EQ(bench_.fake.requests().back().body, R"({"channel":"C1","text":"t","thread_ts":"9.9"})");
  call("slack_send_message", R"({"channel":"C1","text":"t","thread_ts":9})");
  EXPECT_EQ(bench_.fake.requests().back().body, R"({"channel":"C1","text":"t"})");

  // Registering the same route again replaces its reply. This one lacks both members, so the text
  // falls back to the requested channel and to "unknown".
  bench_.fake.on("POST", "/api/chat.postMessage", Reply::json(200, R"({"ok":true})"));
  EXPECT_EQ(call("slack_send_message", R"({"channel":"#dev","text":"t"})").text, "메시지 전송 완료 (채널: #dev, ts: unknown)");
}

TEST_F(SlackServer, SearchesMessages) {
  // The second match has no username, text or permalink, and its channel is a string instead of an
  // object. It still has to be listed, with "unknown", "#unknown" and empty fields.
  bench_.fake.on("GET", "/api/search.messages",
                 Reply::json(200, R"({"ok":true,"messages":{"total":37,"matches":[
                   {"username":"kim","channel":{"name":"dev"},"ts":"1.1","text":"hi","permalink":"https://p"},
                   {"ts":"2.2","channel":"C9"}]}})"));
  auto out = call("slack_search_messages", R"({"query":"from:me in:#dev"})");
  // The first number counts the matches in this reply, the second is the total the service
  // reports: 2 of 37.
  EXPECT_EQ(out.text,
            "검색 결과 (2/37건):\n\n사용자: kim\n채널: #dev\nts: 1.1\n내용: hi\n링크: https://p\n\n---\n\n"
            "사용자: unknown\n채널: #unknown\nts: 2.2\n내용: \n링크: ");
  // The "#" has to become %23, since a raw one would start a URL fragment and cut off the rest of
  // the query. Spaces become %20, not "+".
  EXPECT_EQ(last_target(), "/api/search.messages?query=from%3Ame%20in%3A%23dev&count=10");
  EXPECT_EQ(bench_.fake.requests().back().header("content-type"), std::nullopt);

  // A negative, fractional or string max_results falls back to 10, while 500 is passed on without
  // a cap.
  const std::pair<const char*, const char*> counts[] = {
      {R"({"query":"q","max_results":-3})", "count=10"}, {R"({"query":"q","max_results":5.5})", "count=10"},
      {R"({"query":"q","max_results":"20"})", "count=10"}, {R"({"query":"q","max_results":500})", "count=500"},
  };
  // The total stays at 37 while the list is empty: the "no results" text depends on the matches,
  // not on the total.
  bench_.fake.on("GET", "/api/search.messages", Reply::json(200, R"({"ok":true,"messages":{"total":37,"matches":[]}})"));
  for (const auto& [args, count] : counts) {
    EXPECT_EQ(call("slack_search_messages", args).text, "검색 결과가 없습니다.");
    EXPECT_EQ(last_target(), std::string("/api/search.messages?query=q&") + count);
  }
}

TEST_F(SlackServer, ListsChannels) {
  // C2 has an empty purpose and so gets no purpose line. The third channel has just a name: its id
  // prints as nothing, it counts as public and has 0 members.
  bench_.fake.on("GET", "/api/conversations.list",
                 Reply::json(200, R"({"ok":true,"channels":[
                   {"id":"C1","name":"general","is_private":false,"num_members":12,"purpose":{"value":"공지"}},
                   {"id":"C2","name":"secret","is_private":true,"num_members":3,"purpose":{"value":""}},
                   {"name":"bare"}]})"));
  EXPECT_EQ(call("slack_list_channels", "{}").text,
            "채널 목록 (3개):\n\nC1  #general  (공개, 12명)\n  목적: 공지\nC2  #secret  (비공개, 3명)\n  #bare  (공개, 0명)");
  EXPECT_EQ(last_target(), "/api/conversations.list?types=public_channel,private_channel&limit=100");
  // A successful reply without a channels member is treated as an empty list, not as a failure.
  bench_.fake.on("GET", "/api/conversations.list", Reply::json(200, R"({"ok":true})"));
  EXPECT_EQ(call("slack_list_channels", R"({"limit":5})").text, "채널이 없습니다.");
  EXPECT_EQ(last_target(), "/api/conversations.list?types=public_channel,private_channel&limit=5");
}

TEST_F(SlackServer, ReadsAThreadOrTheChannelHistory) {
  // Both routes serve the same two messages, so the expected texts differ just in their heading. A
  // reply_count of 3 adds a suffix, 0 adds none, and a missing user prints as "unknown".
  const char* messages = R"({"ok":true,"messages":[{"ts":"1.0","user":"U1","text":"부모","reply_count":3},
                              {"ts":"1.1","text":"답","reply_count":0}]})";
  bench_.fake.on("GET", "/api/conversations.replies", Reply::json(200, messages));
  bench_.fake.on("GET", "/api/conversations.history", Reply::json(200, messages));
  const char* body = "[1.0] U1 (답글 3개)\n부모\n\n---\n\n[1.1] unknown\n답";
  EXPECT_EQ(call("slack_read_thread", R"({"channel":"C1","thread_ts":"1.0"})").text,
            std::string("스레드 메시지 (2건):\n\n") + body);
  EXPECT_EQ(last_target(), "/api/conversations.replies?channel=C1&ts=1.0&limit=20");
  // Without thread_ts the tool reads the channel history instead of a thread. The given limit of 2
  // replaces the default of 20 seen above.
  EXPECT_EQ(call("slack_read_thread", R"({"channel":"C 1","limit":2})").text, std::string("채널 메시지 (2건):\n\n") + body);
  EXPECT_EQ(last_target(), "/api/conversations.history?channel=C%201&limit=2");
  // An object where the array belongs reads as "no messages", not as a decoding error.
  bench_.fake.on("GET", "/api/conversations.history", Reply::json(200, R"({"ok":true,"messages":{}})"));
  EXPECT_EQ(call("slack_read_thread", R"({"channel":"C1"})").text, "메시지가 없습니다.");
}

TEST_F(SlackServer, FailuresAreApiErrors) {
  // Success needs "ok" to be the boolean true: a missing one, the string "true" and a top-level
  // array all fail despite status 200. An error member that is no string, such as 5, becomes
  // "unknown_error". For the failing statuses the text carries the status line and the raw body.
  const std::pair<Reply, const char*> cases[] = {
      {Reply::json(200, R"({"ok":false,"error":"channel_not_found"})"), "API 호출 실패: Slack API 오류: channel_not_found"},
      {Reply::json(200, R"({"ok":false})"), "API 호출 실패: Slack API 오류: unknown_error"},
      {Reply::json(200, R"({"channels":[]})"), "API 호출 실패: Slack API 오류: unknown_error"},
      {Reply::json(200, R"({"ok":"true","error":5})"), "API 호출 실패: Slack API 오류: unknown_error"},
      {Reply::json(200, "[true]"), "API 호출 실패: Slack API 오류: unknown_error"},
      {Reply::text(429, "slow down"), "API 호출 실패: HTTP 429 Too Many Requests: slow down"},
      {Reply::text(500, ""), "API 호출 실패: HTTP 500 Internal Server Error: "},
      {Reply::text(401, "no"), "API 호출 실패: HTTP 401 Unauthorized: no"},
      {Reply::text(200, "<html>"), "API 호출 실패: error decoding response body"},
  };
  for (const auto& [reply, text] : cases) {
    bench_.fake.on("GET", "/api/conversations.list", reply);
    auto out = call("slack_list_channels", "{}");
    EXPECT_EQ(out.error, Kind::Api);
    EXPECT_EQ(out.text, text);
  }
}

TEST_F(SlackServer, ArgumentsComeBeforeTheTokenAndUnknownNamesReadNothing) {
  // The handler already exists when the file goes away, so the last case passes just if the token
  // is read at call time. With no token present, an argument error also proves that arguments are
  // checked first.
  bench_.remove_file("slack-token.txt");
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"slack_send_message", R"({"channel":5,"text":"t"})"}, "잘못된 인자: channel이 필요합니다"},
      {{"slack_send_message", R"({"channel":"C"})"}, "잘못된 인자: text가 필요합니다"},
      {{"slack_search_messages", "{}"}, "잘못된 인자: query가 필요합니다"},
      {{"slack_read_thread", R"({"thread_ts":"1"})"}, "잘못된 인자: channel이 필요합니다"},
      {{"slack_post", "{}"}, "알 수 없는 도구: slack_post"},
      {{"slack_list_channels", "{}"}, kNoSlackToken},
  };
  for (const auto& [c, text] : cases) EXPECT_EQ(call(c.first, c.second).text, text) << c.first;
  // None of the cases may reach the network, not even the one with valid arguments.
  EXPECT_EQ(bench_.fake.request_count(), 0u);
}

// The "jira" server against the loopback fake of the Jira Cloud REST API.
#include "mcp/builtin/jira.hpp"

#include "mcp/builtin/catalogues.hpp"
#include "support/log_capture.hpp"
#include "support/web_api_server.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::mcp;
using namespace quorvel::core::mcp::builtin;
using quorvel::test::Reply;
using Kind = transport::BuiltinHandlerError::Kind;

namespace {

// Checks the Jira tools end to end against a local fake: a config file supplies address, email and
// token, the handler turns a tool call into a REST request, and the tests compare the answer text,
// the recorded request and in places the log line. Request bodies are compared as whole strings
// with their keys in alphabetical order, as in this constant, the rich-text document that the
// plain text "hi" has to become. Replies are registered per method and path, and registering again
// replaces the earlier one.
constexpr const char* kAdfHi =
    R"({"content":[{"content":[{"text":"hi","type":"text"}],"type":"paragraph"}],"type":"doc","version":1})";

// Each test gets a fresh bench, config file and handler, so replies and settings from one test do
// not reach the next.
class JiraServer : public ::testing::Test {
 protected:
  void SetUp() override {
    configure(bench_.fake.base_url());
    handler_ = std::make_shared<JiraHandler>(bench_.executor());
  }
  // The values are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes. Rewriting the file after SetUp is enough to change the settings, since the
  // handler picks them up at the next call.
  void configure(const std::string& url, const std::string& email = "me@x.io", const std::string& token = "tok") {
    bench_.write_file("jira-config.json",
                      R"({"email":")" + email + R"(","token":")" + token + R"(","url":")" + url + R"("})");
  }
  quorvel::test::ToolCallOutcome call(std::string tool, std::string_view args) {
    return bench_.call(handler_, std::move(tool), args);
  }
  // Needs at least one recorded request, because back() on an empty list is undefined.
  quorvel::test::RecordedRequest last() { return bench_.fake.requests().back(); }

  // Supplies the executor the handler works with, so it is declared first and destroyed last.
  quorvel::test::WebApiBench bench_;
  std::shared_ptr<JiraHandler> handler_;
};

}  // namespace

TEST_F(JiraServer, DescribesItselfAndListsItsCatalogue) {
  EXPECT_EQ(handler_->id(), "jira");
  EXPECT_EQ(handler_->server_info().instructions, "Quorvel 내장 Jira MCP 서버 — Basic Auth (email:token) 기반 인증");
  EXPECT_EQ(handler_->list_tools(), jira_tools());
}

TEST_F(JiraServer, SearchesOnTheEnhancedEndpointWithBasicAuth) {
  // P-2 has no "fields" at all: its texts come out empty, but the assignee reads "미할당", just as
  // for the explicit null in P-1.
  const std::string two_issues = R"([
      {"key":"P-1","fields":{"summary":"s","status":{"name":"Open"},"assignee":null,"priority":{"name":"High"},"updated":"u"}},
      {"key":"P-2"}])";
  const std::string two_texts =
      "P-1: s\n상태: Open | 담당자: 미할당 | 우선순위: High\n수정일: u\n\n---\n\n"
      "P-2: \n상태:  | 담당자: 미할당 | 우선순위: \n수정일: ";
  struct Case {
    std::string answer, text;
  };
  // A total is used when it is a non-negative number, even 0, which gives "2/0". With -1 or "9"
  // the header falls back to the number of issues shown. An empty or missing issue list gives the
  // "no results" text whatever the total says.
  const Case cases[] = {
      // The enhanced search gives no "total": the header counts the issues shown.
      {R"({"issues":)" + two_issues + "}", "검색 결과 (2/2건):\n\n" + two_texts},
      {R"({"issues":)" + two_issues + R"(,"total":57})", "검색 결과 (2/57건):\n\n" + two_texts},
      {R"({"issues":)" + two_issues + R"(,"total":0})", "검색 결과 (2/0건):\n\n" + two_texts},
      {R"({"issues":)" + two_issues + R"(,"total":-1})", "검색 결과 (2/2건):\n\n" + two_texts},
      {R"({"issues":)" + two_issues + R"(,"total":"9"})", "검색 결과 (2/2건):\n\n" + two_texts},
      {R"({"issues":[],"total":9})", "검색 결과가 없습니다."},
      {R"({"total":9})", "검색 결과가 없습니다."},
  };
  for (const auto& c : cases) {
    bench_.fake.on("POST", "/rest/api/3/search/jql", Reply::json(200, c.answer));
    EXPECT_EQ(call("jira_search_issues", R"({"jql":"project = P"})").text, c.text) << c.answer;
  }
  // The arguments are the same in each case, so looking at the last request covers them all.
  auto req = last();
  EXPECT_EQ(req.target, "/rest/api/3/search/jql");
  EXPECT_EQ(req.body,
            R"({"fields":["summary","status","assignee","priority","created","updated"],"jql":"project = P","maxResults":10})");
  EXPECT_EQ(req.header("authorization"), "Basic " + quorvel::core::util::base64_encode("me@x.io:tok"));
  EXPECT_EQ(req.header("content-type"), "application/json");

  // The reply from the last case still stands, hence "no results". A max_results of 500 is passed
  // on without a cap.
  EXPECT_EQ(call("jira_search_issues", R"({"jql":"x","max_results":500})").text, "검색 결과가 없습니다.");
  EXPECT_NE(last().body.find(R"("maxResults":500)"), std::string::npos);
}

TEST_F(JiraServer, ReadsAnIssueWithItsDescription) {
  // The "/" in the key must be escaped to stay in one path segment. The reply carries a different
  // key, P-1, and both the text and the log line show that one, not the argument.
  bench_.fake.on("GET", "/rest/api/3/issue/P%2F1",
                 Reply::json(200, R"({"key":"P-1","fields":{"summary":"s","issuetype":{"name":"Bug"},"status":{"name":"Done"},
                   "assignee":{"displayName":"Kim"},"reporter":null,"created":"c","updated":"u",
                   "description":{"content":[{"content":[{"text":"line"}]}]}}})"));
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::jira"});
  // Here a null reporter and a missing priority are left blank. The description yields its text
  // although its nodes carry no "type".
  EXPECT_EQ(call("jira_get_issue", R"({"issue_key":"P/1"})").text,
            "P-1: s\n유형: Bug | 상태: Done | 우선순위: \n담당자: Kim | 보고자: \n생성일: c\n수정일: u\n\n설명:\nline");
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().header("content-type"), "application/json");
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::builtin::jira: Jira 이슈 조회 완료 issue_key=P-1"));
}

TEST_F(JiraServer, CreatesUpdatesAndComments) {
  bench_.fake.on("POST", "/rest/api/3/issue", Reply::json(201, R"({"key":"P-9","id":"10009","self":"https://j/9"})"));
  // An issue_type that is not a string is treated as absent and becomes "Task"; the missing
  // description is left out of the body.
  EXPECT_EQ(call("jira_create_issue", R"({"project_key":"P","summary":"s","issue_type":7})").text,
            "이슈 생성 완료\nKey: P-9\nID: 10009\nURL: https://j/9");
  EXPECT_EQ(last().body, R"({"fields":{"issuetype":{"name":"Task"},"project":{"key":"P"},"summary":"s"}})");
  call("jira_create_issue", R"({"project_key":"P","summary":"s","description":"hi","issue_type":"Bug"})");
  EXPECT_EQ(last().body, std::string(R"({"fields":{"description":)") + kAdfHi +
                             R"(,"issuetype":{"name":"Bug"},"project":{"key":"P"},"summary":"s"}})");

  // A 204 has no body, so the update must succeed without decoding JSON, and the key in the answer
  // can only come from the argument.
  bench_.fake.on("PUT", "/rest/api/3/issue/P-1", Reply::text(204, ""));
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::jira"});
  EXPECT_EQ(call("jira_update_issue", R"({"issue_key":"P-1","description":"hi"})").text, "이슈 수정 완료 (P-1)");
  EXPECT_EQ(last().body, std::string(R"({"fields":{"description":)") + kAdfHi + "}}");
  // An empty summary counts as given and is sent, which lets a caller clear the field.
  call("jira_update_issue", R"({"issue_key":"P-1","summary":""})");
  EXPECT_EQ(last().body, R"({"fields":{"summary":""}})");

  // The reply has no id, so both the answer and the log line end with an empty one.
  bench_.fake.on("POST", "/rest/api/3/issue/P-1/comment", Reply::json(201, "{}"));
  EXPECT_EQ(call("jira_add_comment", R"({"issue_key":"P-1","comment":"hi"})").text, "댓글 추가 완료 (P-1, 댓글 ID: )");
  EXPECT_EQ(last().body, std::string(R"({"body":)") + kAdfHi + "}");
  EXPECT_TRUE(cap.contains("Jira 이슈 수정 완료 issue_key=P-1"));
  EXPECT_TRUE(cap.contains("Jira 댓글 추가 완료 issue_key=P-1 comment_id="));
}

TEST_F(JiraServer, FailuresAndConfigurationErrors) {
  // A success status is not enough: creating an issue reads the key and id from the body, so a
  // body that is not JSON is an API failure.
  bench_.fake.on("POST", "/rest/api/3/issue", Reply::text(201, "not json"));
  EXPECT_EQ(call("jira_create_issue", R"({"project_key":"P","summary":"s"})").text,
            "API 호출 실패: error decoding response body");
  bench_.fake.on("POST", "/rest/api/3/issue", Reply::text(400, R"({"errors":{}})"));
  EXPECT_EQ(call("jira_create_issue", R"({"project_key":"P","summary":"s"})").text,
            R"(API 호출 실패: HTTP 400 Bad Request: {"errors":{}})");

  // A file that exists but lacks a field is an internal error that names the field, unlike a file
  // that is absent, which asks for authentication below.
  bench_.write_file("jira-config.json", R"({"url":"x","email":"e"})");
  auto out = call("jira_get_issue", R"({"issue_key":"P-1"})");
  EXPECT_EQ(out.error, Kind::Internal);
  EXPECT_EQ(out.text, "내부 에러: Jira 설정 파싱 실패: missing field `token`");
  bench_.write_file("jira-config.json", R"({"url":5,"email":"e","token":"t"})");
  // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(call("jira_get_issue", R"({"issue_key":"P-1"})").text.rfind("내부 에러: Jira 설정 파싱 실패: ", 0), 0u);

  // Credentials go only to https, or to http on a loopback host.
  const auto before = bench_.fake.request_count();
  configure("http://example.com");
  out = call("jira_get_issue", R"({"issue_key":"P-1"})");
  EXPECT_EQ(out.error, Kind::Api);
  EXPECT_EQ(out.text, "API 호출 실패: Jira 주소는 https여야 합니다 (http는 루프백 주소만 허용): http://example.com/");
  EXPECT_EQ(bench_.fake.request_count(), before);

  bench_.remove_file("jira-config.json");
  out = call("jira_get_issue", R"({"issue_key":"P-1"})");
  EXPECT_EQ(out.error, Kind::AuthRequired);
  EXPECT_EQ(out.text,
            "인증 필요: Jira 설정이 없습니다. ~/.quorvel/jira-config.json에 설정을 저장하세요\n형식: { \"url\": "
            "\"https://your-domain.atlassian.net\", \"email\": \"you@example.com\", \"token\": \"your-api-token\" }");
  // The config file is gone by now, yet these calls report their arguments or the unknown name, so
  // those checks come before the settings are read.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"jira_search_issues", R"({"jql":5})"}, "잘못된 인자: jql이 필요합니다"},
      {{"jira_update_issue", R"({"issue_key":"P-1"})"}, "잘못된 인자: summary 또는 description 중 하나 이상이 필요합니다"},
      {{"jira_add_comment", R"({"issue_key":"P-1"})"}, "잘못된 인자: comment가 필요합니다"},
      {{"jira_create_issue", R"({"project_key":"P"})"}, "잘못된 인자: summary가 필요합니다"},
      {{"jira_close", "{}"}, "알 수 없는 도구: jira_close"},
  };
  for (const auto& [c, text] : cases) EXPECT_EQ(call(c.first, c.second).text, text) << c.first;
}

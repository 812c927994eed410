// The "github" server against the loopback fake of the GitHub REST API.
#include "mcp/builtin/github.hpp"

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

// Expected both when the token file is missing and when its content cannot be used as a token.
constexpr const char* kNoToken =
    "인증 필요: GitHub 토큰이 없습니다. ~/.quorvel/github-token.txt에 Personal Access Token을 저장하세요";

class GitHubServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The newline is deliberate: it must be trimmed, or it would end up inside the Authorization
    // header.
    bench_.write_file("github-token.txt", "ghp_test\n");
    handler_ = std::make_shared<GitHubHandler>(bench_.executor(), bench_.fake.base_url());
  }
  quorvel::test::ToolCallOutcome call(std::string tool, std::string_view args) {
    return bench_.call(handler_, std::move(tool), args);
  }

  // Declared before handler_ and so destroyed after it: the handler was given this bench's
  // executor and must not outlive it.
  quorvel::test::WebApiBench bench_;
  std::shared_ptr<GitHubHandler> handler_;
};

}  // namespace

TEST_F(GitHubServer, DescribesItselfAndListsItsCatalogue) {
  EXPECT_EQ(handler_->id(), "github");
  EXPECT_EQ(quorvel::core::util::json::write(handler_->server_info()),
            R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},)"
            R"x("serverInfo":{"name":"GitHub (내장)","version":"0.2.13"},)x"
            R"("instructions":"Quorvel 내장 GitHub MCP 서버 — Personal Access Token 기반 인증"})");
  // Ties the handler to the shared catalogue, so the two lists cannot drift apart.
  EXPECT_EQ(handler_->list_tools(), github_tools());
}

TEST_F(GitHubServer, SearchesRepositoriesWithTheTokenAndHeadersInOrder) {
  // The second item has null members and lacks html_url, and the third is no object at all. Both
  // must still be rendered, not dropped or failed.
  bench_.fake.on("GET", "/search/repositories",
                 Reply::json(200, R"({"total_count":120,"items":[
                   {"full_name":"a/b","stargazers_count":5,"language":"C++","description":"d","html_url":"https://x/a/b"},
                   {"full_name":"c/d","stargazers_count":null,"language":null,"description":null},
                   7]})"));
  auto out = call("github_search_repos", R"({"query":"is:open label:bug"})");
  ASSERT_FALSE(out.failed) << out.text;
  // The heading gives items received over total_count, 3/120. Missing stars become 0, other
  // missing members become empty text, and a missing description gets a placeholder. The absent
  // URL still takes its line, hence the extra newline before the separator.
  EXPECT_EQ(out.text,
            "저장소 검색 결과 (3/120건):\n\n"
            "a/b (5 stars, C++)\nd\nhttps://x/a/b\n\n---\n\n"
            "c/d (0 stars, )\n(설명 없음)\n\n\n---\n\n"
            " (0 stars, )\n(설명 없음)\n");
  auto reqs = bench_.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A space is sent as %20, not "+", and the colon as %3A.
  EXPECT_EQ(reqs[0].target, "/search/repositories?q=is%3Aopen%20label%3Abug&per_page=10");
  EXPECT_EQ(reqs[0].header("user-agent"), "quorvel");
  // Headers are collected in order of arrival and matched by exact spelling, so a change in order
  // or letter case fails the comparison as well.
  std::vector<std::string> names;
  for (const auto& [n, v] : reqs[0].headers) {
    if (n == "Authorization" || n == "Accept" || n == "X-GitHub-Api-Version") names.push_back(n + ": " + v);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization: Bearer ghp_test", "Accept: application/vnd.github+json",
                                             "X-GitHub-Api-Version: 2022-11-28"}));
}

TEST_F(GitHubServer, MaxResultsIsSentUnchangedOrDefaultsToTen) {
  // total_count is 3 but the list is empty: the "no results" answer depends on the items received,
  // not on the total.
  bench_.fake.on("GET", "/search/issues", Reply::json(200, R"({"total_count":3,"items":[]})"));
  // Values that are not non-negative integers (-1, 2.5 and "5") fall back to 10 without an error.
  // Valid counts are not clamped, so 0 and 500 go to the API as they are.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"query":"q"})", "per_page=10"},          {R"({"query":"q","max_results":-1})", "per_page=10"},
      {R"({"query":"q","max_results":2.5})", "per_page=10"}, {R"({"query":"q","max_results":"5"})", "per_page=10"},
      {R"({"query":"q","max_results":0})", "per_page=0"},     {R"({"query":"q","max_results":500})", "per_page=500"},
  };
  for (const auto& [args, expected] : cases) {
    auto out = call("github_search_issues", args);
    EXPECT_EQ(out.text, "검색 결과가 없습니다.") << args;
    EXPECT_EQ(bench_.fake.requests().back().target, std::string("/search/issues?q=q&") + expected) << args;
  }
}

TEST_F(GitHubServer, RendersIssueSearchWithKinds) {
  // Having the key "pull_request" makes an entry a PR, even with a null value. The answer lacks
  // total_count, so the heading reads 2/0.
  bench_.fake.on("GET", "/search/issues",
                 Reply::json(200, R"({"items":[
                   {"number":3,"title":"t","state":"open","user":{"login":"u"},"html_url":"h","pull_request":null},
                   {"number":4,"title":"i","state":"closed","user":null}]})"));
  auto out = call("github_search_issues", R"({"query":"repo:o/r"})");
  EXPECT_EQ(out.text,
            "이슈/PR 검색 결과 (2/0건):\n\n[PR] #3: t\n상태: open | 작성자: u\nh\n\n---\n\n"
            "[Issue] #4: i\n상태: closed | 작성자: \n");
  EXPECT_EQ(bench_.fake.requests().back().target, "/search/issues?q=repo%3Ao%2Fr&per_page=10");
}

TEST_F(GitHubServer, ReadsAnIssueWithItsComments) {
  // The label whose name is the number 3 is skipped, leaving "bug, ui". The null body gives the
  // placeholder text.
  bench_.fake.on("GET", "/repos/o/r/issues/7",
                 Reply::json(200, R"({"title":"T","state":"open","user":{"login":"me"},"body":null,
                   "labels":[{"name":"bug"},{"name":3},{"name":"ui"}],"created_at":"c","updated_at":"u","html_url":"h"})"));
  // The second comment has neither date nor author; both print as empty, giving "[] :" before its
  // text.
  bench_.fake.on("GET", "/repos/o/r/issues/7/comments",
                 Reply::json(200, R"([{"created_at":"d1","user":{"login":"a"},"body":"b1"},{"body":"b2"}])"));
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::github"});
  auto out = call("github_get_issue", R"({"owner":"o","repo":"r","number":7})");
  EXPECT_EQ(out.text,
            "[Issue] #7: T\n상태: open | 작성자: me | 라벨: bug, ui\n생성일: c | 수정일: u\nURL: h\n\n본문:\n(내용 없음)\n\n"
            "댓글 (2개):\n\n[d1] a:\nb1\n\n---\n\n[] :\nb2");
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::builtin::github: GitHub 이슈 조회 완료 owner=o repo=r number=7"))
      << ::testing::PrintToString(cap.lines());

  // Registering the same path again replaces the earlier answer, so the next call meets an issue
  // without comments.
  bench_.fake.on("GET", "/repos/o/r/issues/7/comments", Reply::json(200, "[]"));
  // Almost everything is missing here. The number 7 can only come from the arguments, as neither
  // answer carries one.
  bench_.fake.on("GET", "/repos/o/r/issues/7", Reply::json(200, R"({"pull_request":{}})"));
  EXPECT_EQ(call("github_get_issue", R"({"owner":"o","repo":"r","number":7})").text,
            "[PR] #7: \n상태:  | 작성자:  | 라벨: \n생성일:  | 수정일: \nURL: \n\n본문:\n(내용 없음)\n\n댓글 없음");
}

TEST_F(GitHubServer, CommentsFailureEndsTheCall) {
  // The issue itself is read successfully, so the error can only come from the second request.
  // Nothing of the issue is returned in that case.
  bench_.fake.on("GET", "/repos/o/r/issues/7", Reply::json(200, "{}"));
  bench_.fake.on("GET", "/repos/o/r/issues/7/comments", Reply::text(404, "{\"message\":\"Not Found\"}"));
  auto out = call("github_get_issue", R"({"owner":"o","repo":"r","number":7})");
  EXPECT_EQ(out.error, Kind::Api);
  EXPECT_EQ(out.text, "API 호출 실패: HTTP 404 Not Found: {\"message\":\"Not Found\"}");
}

TEST_F(GitHubServer, CreatesAnIssueWithOnlyTheGivenMembers) {
  bench_.fake.on("POST", "/repos/o/r/issues", Reply::json(201, R"({"number":42,"html_url":"https://h/42"})"));
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::github"});
  // A label that is not a string is dropped from the list. If labels is not an array, the member
  // is left out, but an array with no usable entry is still sent as []. An empty body text counts
  // as given and is sent, while an absent one is omitted.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"owner":"o","repo":"r","title":"제목","labels":["bug",3,"ui"],"body":""})",
       R"({"body":"","labels":["bug","ui"],"title":"제목"})"},
      {R"({"owner":"o","repo":"r","title":"t","labels":"bug"})", R"({"title":"t"})"},
      {R"({"owner":"o","repo":"r","title":"t","labels":[1]})", R"({"labels":[],"title":"t"})"},
  };
  for (const auto& [args, body] : cases) {
    auto out = call("github_create_issue", args);
    ASSERT_FALSE(out.failed) << out.text;
    EXPECT_EQ(bench_.fake.requests().back().body, body);
    EXPECT_EQ(bench_.fake.requests().back().header("content-type"), "application/json");
  }
  // The answer holds only number and html_url, so the title in the message is the one from the
  // arguments.
  EXPECT_EQ(call("github_create_issue", R"({"owner":"o","repo":"r","title":"제목"})").text,
            "이슈 생성 완료\n#42: 제목\nURL: https://h/42");
  EXPECT_TRUE(cap.contains("GitHub 이슈 생성 완료 owner=o repo=r number=42"));
}

TEST_F(GitHubServer, ListsPullRequests) {
  // The second entry lacks state, user, head, base and URL. Each prints as empty, which leaves a
  // bare " -> " between the missing branches.
  bench_.fake.on("GET", "/repos/o/r/pulls",
                 Reply::json(200, R"([{"number":1,"title":"a","draft":true,"state":"open","user":{"login":"u"},
                   "head":{"ref":"f"},"base":{"ref":"main"},"html_url":"h"},{"number":2,"title":"b","draft":false}])"));
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::github"});
  auto out = call("github_list_prs", R"({"owner":"o","repo":"r"})");
  EXPECT_EQ(out.text,
            "PR 목록 (open, 2건):\n\n#1: a [Draft]\n상태: open | 작성자: u | f -> main\nh\n\n---\n\n"
            "#2: b\n상태:  | 작성자:  |  -> \n");
  // With neither state nor max_results given, "open" and 10 are sent, and the same state appears
  // in the heading.
  EXPECT_EQ(bench_.fake.requests().back().target, "/repos/o/r/pulls?state=open&per_page=10");
  EXPECT_TRUE(cap.contains("GitHub PR 목록 조회 완료 owner=o repo=r state=open count=2"));

  bench_.fake.on("GET", "/repos/o/r/pulls", Reply::json(200, "[]"));
  EXPECT_EQ(call("github_list_prs", R"({"owner":"o","repo":"r","state":"closed","max_results":3})").text,
            "PR이 없습니다 (state: closed).");
  EXPECT_EQ(bench_.fake.requests().back().target, "/repos/o/r/pulls?state=closed&per_page=3");
}

TEST_F(GitHubServer, PathSegmentsCannotAddressAnotherEndpoint) {
  // The routes are registered under the encoded paths. Dots are encoded too, because a plain ".."
  // segment could be resolved as a step up the path.
  bench_.fake.on("*", "/repos/%2E%2E/%2E/pulls", Reply::json(200, "[]"));
  bench_.fake.on("*", "/repos/a%2Fb%3Fc/r/pulls", Reply::json(200, "[]"));
  call("github_list_prs", R"({"owner":"..","repo":"."})");
  EXPECT_EQ(bench_.fake.requests().back().target, "/repos/%2E%2E/%2E/pulls?state=open&per_page=10");
  // The slash and question mark stay inside the owner segment as %2F and %3F, so "a/b?c" adds no
  // segment and starts no query. The "&" in state becomes %26 and cannot begin another parameter.
  call("github_list_prs", R"({"owner":"a/b?c","repo":"r","state":"a&b"})");
  EXPECT_EQ(bench_.fake.requests().back().target, "/repos/a%2Fb%3Fc/r/pulls?state=a%26b&per_page=10");
}

TEST_F(GitHubServer, FailedStatusesAndUndecodableAnswersAreApiErrors) {
  // An empty error body leaves the message ending in ": ". A status without a known reason phrase,
  // 599, gets a fixed placeholder. A 200 that is not JSON fails with the decoding error alone,
  // with no status in the text.
  const std::pair<Reply, const char*> cases[] = {
      {Reply::text(401, R"({"message":"Bad credentials"})"), R"(API 호출 실패: HTTP 401 Unauthorized: {"message":"Bad credentials"})"},
      {Reply::text(500, ""), "API 호출 실패: HTTP 500 Internal Server Error: "},
      {Reply::text(599, "x"), "API 호출 실패: HTTP 599 <unknown status code>: x"},
      {Reply::text(200, "not json"), "API 호출 실패: error decoding response body"},
      // A body that is not UTF-8 arrives decoded lossily.
      {Reply::text(502, "bad \xff byte"), "API 호출 실패: HTTP 502 Bad Gateway: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [reply, text] : cases) {
    bench_.fake.on("GET", "/search/repositories", reply);
    auto out = call("github_search_repos", R"({"query":"x"})");
    EXPECT_EQ(out.error, Kind::Api);
    EXPECT_EQ(out.text, text);
  }
}

TEST_F(GitHubServer, ArgumentsComeBeforeTheTokenAndUnknownNamesReadNothing) {
  // With the token gone, a handler that looked for it first would answer each row with kNoToken.
  // Only the last row, whose tool and arguments are all valid, may get that far.
  bench_.remove_file("github-token.txt");
  // The issue number must be a JSON integer: 5.0 and "5" are treated as missing. A wrong tool name
  // is reported even when the arguments are valid for the correctly spelled tool.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"github_search_repos", R"({"query":5})"}, "잘못된 인자: query가 필요합니다"},
      {{"github_get_issue", R"({"owner":"o","repo":"r","number":5.0})"}, "잘못된 인자: number가 필요합니다"},
      {{"github_get_issue", R"({"owner":"o","repo":"r","number":"5"})"}, "잘못된 인자: number가 필요합니다"},
      {{"github_create_issue", R"({"owner":"o","repo":"r"})"}, "잘못된 인자: title이 필요합니다"},
      {{"github_list_prs", R"({"owner":"o"})"}, "잘못된 인자: repo가 필요합니다"},
      {{"github_list_prs", R"({"repo":"r"})"}, "잘못된 인자: owner가 필요합니다"},
      {{"Github_list_prs", R"({"owner":"o","repo":"r"})"}, "알 수 없는 도구: Github_list_prs"},
      {{"github_delete_repo", "{}"}, "알 수 없는 도구: github_delete_repo"},
      {{"github_list_prs", R"({"owner":"o","repo":"r"})"}, kNoToken},
  };
  for (const auto& [call_, text] : cases) EXPECT_EQ(call(call_.first, call_.second).text, text) << call_.first;
  EXPECT_EQ(bench_.fake.request_count(), 0u);
}

TEST_F(GitHubServer, TokenFileIsReadAtEveryCall) {
  bench_.fake.on("GET", "/repos/o/r/pulls", Reply::json(200, "[]"));
  struct Case {
    std::string content;
    const char* authorization;  // nullptr: refused before sending
  };
  // White space at the ends is trimmed, but a line break or NUL inside, or a byte that is not
  // UTF-8, refuses the token. The NUL row passes the length 8 because a plain literal would stop
  // at "nul" and become a usable token.
  const Case cases[] = {
      {"  \n\t", "Bearer"},  // a blank file is the empty token, sent as such (the peer trims the value)
      {"new-token\r\n", "Bearer new-token"},
      {"tok\xE2\x80\x83", "Bearer tok"},  // Unicode white space (EM SPACE)
      {"bad\xff", nullptr},
      {"two\nlines", nullptr},
      {"carriage\rreturn", nullptr},
      {std::string("nul\0byte", 8), nullptr},
  };
  // The same handler_ serves all rows, so each new header value shows that the file is read again
  // and not cached.
  for (const auto& c : cases) {
    bench_.write_file("github-token.txt", c.content);
    // The count is compared with its value just before the call, since earlier rows have already
    // sent requests.
    const auto before = bench_.fake.request_count();
    auto out = call("github_list_prs", R"({"owner":"o","repo":"r"})");
    if (c.authorization == nullptr) {
      EXPECT_EQ(out.text, kNoToken);
      EXPECT_EQ(bench_.fake.request_count(), before);
    } else {
      EXPECT_FALSE(out.failed) << out.text;
      EXPECT_EQ(bench_.fake.requests().back().header("authorization"), std::string(c.authorization));
    }
  }
  // Deleting the file takes effect at once as well: no token from an earlier row is reused.
  bench_.remove_file("github-token.txt");
  EXPECT_EQ(call("github_list_prs", R"({"owner":"o","repo":"r"})").error, Kind::AuthRequired);
}

// The "notion" server against the loopback fake of the Notion API.
#include "mcp/builtin/notion.hpp"

#include "mcp/builtin/catalogues.hpp"
#include "support/log_capture.hpp"
#include "support/web_api_server.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::mcp;
using namespace quorvel::core::mcp::builtin;
using quorvel::test::Reply;
using Kind = transport::BuiltinHandlerError::Kind;

namespace {

// Covers the Notion tools from call to request and back: the handler reads an integration token
// from a file, talks to a fake server in place of the Notion API and renders the JSON replies as
// text. The fixture writes the token and points the handler at the fake; tests register replies by
// method and path, make a call and then look at the last recorded request. Bodies are compared as
// whole strings, so the expected JSON lists its keys in alphabetical order.
class NotionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blanks and the line feed around the token are deliberate: they must be trimmed, as the
    // Authorization check in the search test expects "Bearer secret_n".
    bench_.write_file("notion-token.txt", " secret_n \n");
    handler_ = std::make_shared<NotionHandler>(bench_.executor(), bench_.fake.url("/v1"));
  }
  quorvel::test::ToolCallOutcome call(std::string tool, std::string_view args) {
    return bench_.call(handler_, std::move(tool), args);
  }
  // Valid only after a request has been recorded, as back() on an empty list is undefined.
  quorvel::test::RecordedRequest last() { return bench_.fake.requests().back(); }

  // Gives the handler its executor and base address, so it is declared before the handler and
  // outlives it.
  quorvel::test::WebApiBench bench_;
  std::shared_ptr<NotionHandler> handler_;
};

}  // namespace

TEST_F(NotionServer, DescribesItselfAndListsItsCatalogue) {
  EXPECT_EQ(handler_->id(), "notion");
  EXPECT_EQ(handler_->server_info().instructions, "Quorvel 내장 Notion MCP 서버 — Integration Token 기반 인증");
  EXPECT_EQ(handler_->list_tools(), notion_tools());
}

TEST_F(NotionServer, SearchesWithVersionHeaderAndRendersTitles) {
  // The first page has three title properties. "b" comes first in the reply, but the title shown
  // is that of "Name", which comes first in byte order because capitals sort before small letters.
  // An empty title array gives the placeholder, whereas a piece with an empty plain_text, as in
  // p3, gives an empty title.
  bench_.fake.on("POST", "/v1/search",
                 Reply::json(200, R"({"results":[
                   {"object":"page","id":"p1","url":"https://n/p1","properties":{
                     "b":{"type":"title","title":[{"plain_text":"두 번째"}]},
                     "a":{"type":"title","title":[]},
                     "Name":{"type":"title","title":[{"plain_text":"첫 번째"}]}}},
                   {"object":"database","id":"d1","title":[{"plain_text":"DB"}]},
                   {"object":"database","id":"d2","title":[]},
                   {"object":"page","id":"p2","properties":{"x":{"type":"rich_text"}}},
                   {"object":"page","id":"p3","properties":{"t":{"type":"title","title":[{"plain_text":""}]}}}]})"));
  // 250 is sent on as page_size without a cap.
  auto out = call("notion_search", R"({"query":"회의","max_results":250})");
  EXPECT_EQ(out.text,
            "검색 결과 (5건):\n\n[page] 첫 번째\nID: p1\nURL: https://n/p1\n\n---\n\n[database] DB\nID: d1\nURL: \n\n---\n\n"
            "[database] (제목 없음)\nID: d2\nURL: \n\n---\n\n[page] (제목 없음)\nID: p2\nURL: \n\n---\n\n[page] \nID: p3\nURL: ");
  auto req = last();
  EXPECT_EQ(req.target, "/v1/search");
  EXPECT_EQ(req.body, R"({"page_size":250,"query":"회의"})");
  EXPECT_EQ(req.header("authorization"), "Bearer secret_n");
  EXPECT_EQ(req.header("notion-version"), "2022-06-28");
  EXPECT_EQ(req.header("content-type"), "application/json");

  // "results" is an object instead of an array here and is treated as an empty list.
  bench_.fake.on("POST", "/v1/search", Reply::json(200, R"({"results":{}})"));
  // Only a non-negative integer counts: "5", -1 and even 5.0, which JSON parses as a
  // floating-point number, fall back to 10.
  for (const char* args : {R"({"query":"q","max_results":"5"})", R"({"query":"q","max_results":5.0})", R"({"query":"q","max_results":-1})"}) {
    EXPECT_EQ(call("notion_search", args).text, "검색 결과가 없습니다.");
    EXPECT_EQ(last().body, R"({"page_size":10,"query":"q"})") << args;
  }
}

TEST_F(NotionServer, ReadsAPageAndItsFirstBatchOfBlocks) {
  bench_.fake.on("GET", "/v1/pages/abc-1",
                 Reply::json(200, R"({"url":"https://n/abc","properties":{"title":{"type":"title","title":[{"plain_text":"노트"}]}}})"));
  // The blocks are joined with single line feeds, so the empty paragraph between heading and code
  // shows up as one blank line.
  bench_.fake.on("GET", "/v1/blocks/abc-1/children",
                 Reply::json(200, R"({"results":[{"type":"heading_1","heading_1":{"rich_text":[{"plain_text":"H"}]}},
                   {"type":"paragraph","paragraph":{"rich_text":[]}},
                   {"type":"code","code":{"language":"sh","rich_text":[{"plain_text":"ls\npwd"}]}}]})"));
  // Set up before the call so that the line logged during it is caught.
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::notion"});
  EXPECT_EQ(call("notion_read_page", R"({"page_id":"abc-1"})").text,
            "# 노트\nURL: https://n/abc\n\n# H\n\n```sh\nls\npwd\n```");
  // Reading a page takes two requests, the page for title and address and then its children, so
  // the last one is the children request. As a GET without a body it has no content type.
  EXPECT_EQ(last().target, "/v1/blocks/abc-1/children");
  EXPECT_EQ(last().header("content-type"), std::nullopt);
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::builtin::notion: Notion 페이지 읽기 완료 page_id=abc-1 title=노트"));

  bench_.fake.on("GET", "/v1/pages/abc-1", Reply::json(200, R"({"properties":{"title":{"type":"title","title":[]}}})"));
  bench_.fake.on("GET", "/v1/blocks/abc-1/children", Reply::json(200, R"({"results":[]})"));
  EXPECT_EQ(call("notion_read_page", R"({"page_id":"abc-1"})").text, "# (제목 없음)\nURL: \n\n(내용 없음)");

  // The page itself still answers 200; a failure of the second request alone must fail the whole
  // read.
  bench_.fake.on("GET", "/v1/blocks/abc-1/children", Reply::text(404, R"({"code":"object_not_found"})"));
  EXPECT_EQ(call("notion_read_page", R"({"page_id":"abc-1"})").text,
            R"(API 호출 실패: HTTP 404 Not Found: {"code":"object_not_found"})");
}

TEST_F(NotionServer, CreatesAPageInADatabase) {
  bench_.fake.on("POST", "/v1/pages", Reply::json(200, R"({"id":"new-id","url":"https://n/new"})"));
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::notion"});
  // An id of 32 characters without dashes is sent in the 8-4-4-4-12 form.
  EXPECT_EQ(call("notion_create_page", R"({"parent_id":"0123456789abcdef0123456789abcdef","title":"제목"})").text,
            "페이지 생성 완료\nID: new-id\n제목: 제목\nURL: https://n/new");
  EXPECT_EQ(last().body,
            R"({"parent":{"database_id":"01234567-89ab-cdef-0123-456789abcdef"},)"
            R"("properties":{"title":{"title":[{"text":{"content":"제목"}}]}}})");
  EXPECT_TRUE(cap.contains("Notion 페이지 생성 완료 page_id=new-id title=제목"));

  // The text goes into the JSON unescaped, so callers pass it already escaped: "line\\r" stands
  // for a carriage return in the content.
  auto block = [](const char* text) {
    return std::string(R"({"object":"block","paragraph":{"rich_text":[{"text":{"content":")") + text +
           R"("},"type":"text"}]},"type":"paragraph"})";
  };
  struct Case {
    const char* args;
    std::string parent;
    std::string children;  // empty: no "children" member
  };
  // 32 bytes with a character of several bytes: sent whole, not cut inside the character.
  const std::string wide = "0123456789\xEA\xB0\x80" "0123456789abcdefghi";
  // Content is split at each line feed and each piece becomes a paragraph, empty ones included:
  // "a\n\nb" gives three blocks, and "line\r\n" gives "line\r" plus an empty one. An empty string
  // still gives one block, while content that is not a string gives no "children" at all. Ids that
  // are not 32 plain characters go out unchanged; the last one has 10 + 3 + 19 = 32 bytes but only
  // 30 characters.
  const Case cases[] = {
      {R"({"parent_id":"01234567-89ab-cdef-0123-456789abcdef","title":"t","content":"a\n\nb"})",
       "01234567-89ab-cdef-0123-456789abcdef", "[" + block("a") + "," + block("") + "," + block("b") + "]"},
      {R"({"parent_id":"short","title":"t","content":"line\r\n"})", "short", "[" + block("line\\r") + "," + block("") + "]"},
      {R"({"parent_id":"p","title":"t","content":""})", "p", "[" + block("") + "]"},
      {R"({"parent_id":"p","title":"t","content":5})", "p", ""},
      {R"({"parent_id":"0123456789가0123456789abcdefghi","title":"t"})", wide, ""},
  };
  for (const auto& c : cases) {
    // Stops at a failed call, since last() might then return the request of the case before.
    ASSERT_FALSE(call("notion_create_page", c.args).failed) << c.args;
    std::string expected = R"({)";
    // "children" sorts before "parent", so it has to be put in first.
    if (!c.children.empty()) expected += R"("children":)" + c.children + ",";
    expected += R"("parent":{"database_id":")" + c.parent + R"("},"properties":{"title":{"title":[{"text":{"content":"t"}}]}}})";
    EXPECT_EQ(last().body, expected) << c.args;
  }
}

TEST_F(NotionServer, UpdatesPropertiesAndReportsTheAnswersId) {
  // The reply's id differs from the argument on purpose, to show that the message reports the
  // reply's.
  bench_.fake.on("PATCH", "/v1/pages/p1", Reply::json(200, R"({"id":"p1-real"})"));
  EXPECT_EQ(call("notion_update_page", R"({"page_id":"p1","properties":{"Done":{"checkbox":true}}})").text,
            "페이지 수정 완료 (ID: p1-real)");
  EXPECT_EQ(last().method, "PATCH");
  EXPECT_EQ(last().body, R"({"properties":{"Done":{"checkbox":true}}})");
  EXPECT_EQ(last().header("content-type"), "application/json");
  // The properties are required but their type is not checked; a string is forwarded as it is and
  // left to the API to judge.
  call("notion_update_page", R"({"page_id":"p1","properties":"text"})");
  EXPECT_EQ(last().body, R"({"properties":"text"})");
  bench_.fake.on("PATCH", "/v1/pages/p1", Reply::json(200, "{}"));
  EXPECT_EQ(call("notion_update_page", R"({"page_id":"p1","properties":{}})").text, "페이지 수정 완료 (ID: )");
  // The reply is registered under the escaped path, since ".." must reach the server as a page id
  // and not as a step up.
  bench_.fake.on("PATCH", "/v1/pages/%2E%2E", Reply::json(200, "{}"));
  call("notion_update_page", R"({"page_id":"..","properties":{}})");
  EXPECT_EQ(last().target, "/v1/pages/%2E%2E");
}

TEST_F(NotionServer, ArgumentsComeBeforeTheTokenAndErrorsArePassedOn) {
  bench_.remove_file("notion-token.txt");
  // No token exists during these calls, so each argument message proves that its check runs first.
  // Only the last row has valid arguments and gets as far as the token.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"notion_search", "{}"}, "잘못된 인자: query가 필요합니다"},
      {{"notion_read_page", R"({"page_id":1})"}, "잘못된 인자: page_id가 필요합니다"},
      {{"notion_create_page", R"({"parent_id":"p"})"}, "잘못된 인자: title이 필요합니다"},
      {{"notion_create_page", R"({"title":"t"})"}, "잘못된 인자: parent_id가 필요합니다"},
      {{"notion_update_page", R"({"page_id":"p"})"}, "잘못된 인자: properties가 필요합니다"},
      {{"notion_delete", "{}"}, "알 수 없는 도구: notion_delete"},
      {{"notion_search", R"({"query":"q"})"},
       "인증 필요: Notion 토큰이 없습니다. ~/.quorvel/notion-token.txt에 Integration Token을 저장하세요"},
  };
  for (const auto& [c, text] : cases) EXPECT_EQ(call(c.first, c.second).text, text) << c.first;
  EXPECT_EQ(bench_.fake.request_count(), 0u);

  // The same handler finds the new token file, so the token is read per call and a user can add it
  // without a restart.
  bench_.write_file("notion-token.txt", "t");
  bench_.fake.on("POST", "/v1/search", Reply::text(401, "unauthorized"));
  auto out = call("notion_search", R"({"query":"q"})");
  // A token that the server rejects is an API error with status and body, unlike an absent token,
  // which asks for authentication.
  EXPECT_EQ(out.error, Kind::Api);
  EXPECT_EQ(out.text, "API 호출 실패: HTTP 401 Unauthorized: unauthorized");
}

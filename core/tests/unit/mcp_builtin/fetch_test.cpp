// The "fetch" server against the loopback fake of outside web pages and APIs.
#include "mcp/builtin/fetch.hpp"

#include "fixtures/fake_web_server.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace asio = boost::asio;
using namespace quorvel::core::mcp;
using namespace quorvel::core::mcp::builtin;
using quorvel::test::AsyncRunner;
using quorvel::test::FakeWebServer;
using quorvel::test::Reply;
using namespace std::chrono_literals;

namespace {

// The text must parse to a JSON object: the EXPECT records a failure but does not stop, and v is
// dereferenced right after it.
ToolArguments args_of(std::string_view json_text) {
  auto v = quorvel::core::util::json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  ToolArguments out;
  for (auto& [k, val] : v->items()) out.emplace(k, val);
  return out;
}

// One shape for the three ways a call ends. A handler error sets failed and puts its display text
// in text; a tool result carries its own isError flag in is_error; a plain success sets neither.
// call() never sets both flags.
struct Outcome {
  std::string text;
  bool is_error = false;
  bool failed = false;
};

// The handler, name and arguments are taken by value, so the coroutine frame owns them across each
// suspension and run() may give up its own references. Only the first content item is read: at(0)
// throws on an empty result and std::get throws if that item is not text.
asio::awaitable<Outcome> call(std::shared_ptr<FetchHandler> h, std::string tool, ToolArguments args) {
  auto op = h->call_tool(std::move(tool), std::move(args));
  ToolOutcome r = co_await std::move(op);
  if (!r) co_return Outcome{r.error().display(), false, true};
  co_return Outcome{std::get<types::TextContent>(r->content.at(0)).text, r->isError, false};
}

class FetchServer : public ::testing::Test {
 protected:
  // Keeps a proxy set in the environment from taking requests meant for the loopback server. The
  // final 1 overwrites a value that is already set, so the tests act alike on machines with their
  // own no_proxy.
  void SetUp() override { setenv("no_proxy", "127.0.0.1,localhost", 1); }

  // Each call gets a new handler, so options hold for that one call and no handler state passes
  // from one case to the next.
  Outcome run(std::string tool, const std::string& args_json, quorvel::core::util::http::ClientOptions options) {
    auto h = std::make_shared<FetchHandler>(rt_.executor(), std::move(options));
    return rt_.run(call(h, std::move(tool), args_of(args_json)), 60s);
  }
  Outcome run(std::string tool, const std::string& args_json) {
    return run(std::move(tool), args_json, FetchHandler::default_options());
  }
  // Gives just the "url" member without braces, so callers can append more members before closing
  // the object, as in "{" + url_arg("/h") + R"(,"headers":{}})". The target is not JSON-escaped
  // and so must hold no quotes or backslashes.
  std::string url_arg(std::string_view target) { return "\"url\":\"" + fake_.url(target) + "\""; }

  AsyncRunner rt_;
  // GoogleTest builds a new fixture object for each TEST_F, so routes and recorded requests start
  // afresh. The absolute request counts in the tests depend on this.
  FakeWebServer fake_;
};

}  // namespace

TEST_F(FetchServer, DescribesItselfAndItsTwoTools) {
  FetchHandler h(rt_.executor());
  EXPECT_EQ(h.id(), "fetch");
  // The comparison is on the written text, so member order counts as well as the values.
  EXPECT_EQ(quorvel::core::util::json::write(h.server_info()),
            R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},)"
            R"x("serverInfo":{"name":"HTTP Fetch (내장)","version":"0.2.13"},"instructions":"Quorvel 내장 HTTP Fetch MCP 서버"})x");
  auto tools = h.list_tools();
  ASSERT_EQ(tools.size(), 2u);
  // Two orders meet here: the tool record keeps its own field order (name, description,
  // inputSchema, annotations), while keys inside the schema come out sorted, so "headers" precedes
  // "url" and "properties" precedes "required" and "type".
  EXPECT_EQ(quorvel::core::util::json::write(tools[0]),
            R"x({"name":"fetch_url","description":"URL 내용 가져오기 (GET)","inputSchema":{"properties":{)x"
            R"x("headers":{"description":"추가 HTTP 헤더 (key-value)","type":"object"},)x"
            R"("url":{"description":"가져올 URL","type":"string"}},"required":["url"],"type":"object"},)"
            R"("annotations":{"title":"URL 가져오기","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}})");
  EXPECT_EQ(quorvel::core::util::json::write(tools[1]),
            R"({"name":"fetch_json","description":"JSON API 호출","inputSchema":{"properties":{)"
            R"x("body":{"description":"요청 본문 (JSON)","type":"object"},)x"
            R"x("headers":{"description":"추가 HTTP 헤더 (key-value)","type":"object"},)x"
            R"x("method":{"default":"GET","description":"HTTP 메서드 (기본 GET)","enum":["GET","POST","PUT","DELETE"],"type":"string"},)x"
            R"("url":{"description":"API URL","type":"string"}},"required":["url"],"type":"object"},)"
            R"("annotations":{"title":"JSON API 호출","readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":true}})");
  // Tool names are matched with case. The arguments lack a url too, yet the answer is about the
  // tool, so the name is checked before the arguments.
  EXPECT_EQ(run("fetch_URL", "{}").text, "알 수 없는 도구: fetch_URL");
}

TEST_F(FetchServer, FetchUrlResults) {
  // Well past the 10000 characters that are shown. The notice after the cut gives the full length,
  // 25000, not the number left out.
  const std::string long_body(25000, 'x');
  // Covers decoding by the declared charset and the HTML clean-up together: style and script
  // elements go with their content, the four newlines shrink to two, and the entity &amp; stays as
  // written.
  fake_.on("GET", "/euc-kr",
           Reply::encoded(200, "<html><head><style>p{}</style></head><body><p>안녕하세요</p>\n\n\n\n<script>x()</script>"
                               "<p>세계 &amp; 우주</p></body></html>",
                          "EUC-KR", "text/html"));
  // The markup inside the script string must vanish with the script. Removed tags leave no
  // separator behind, so the two paragraphs run together as "HelloWorld".
  fake_.on("GET", "/utf8", Reply::text(200, "<p>Hello</p><script>document.write('<b>x</b>')</script><p>World</p>",
                                       "text/html; charset=utf-8"));
  // The check for HTML respects case: with "TEXT/HTML" the tags stay in the text.
  fake_.on("GET", "/upper", Reply::text(200, "<p>a</p>", "TEXT/HTML"));
  // A body that is not HTML passes through unchanged, spacing and the "<p>" inside a string
  // included.
  fake_.on("GET", "/json", Reply::json(200, R"({"b":1, "a":"<p>"})"));
  // An error page is not stripped even though it is text/html, and its status line leaves out the
  // content type.
  fake_.on("GET", "/missing", Reply::text(404, "<html><p>not here</p></html>", "text/html"));
  fake_.on("GET", "/long", Reply::text(200, long_body));
  fake_.on("GET", "/long404", Reply::text(500, long_body));
  // A reply with no content type set. The parentheses of the status line are still printed, empty.
  Reply bare;
  bare.body = "plain";
  fake_.on("GET", "/bare", bare);
  // The two bytes of the accented letter are outside ASCII, so the header value cannot be read as
  // text and is shown as if absent; the body is still returned.
  fake_.on("GET", "/bad-type", Reply::text(200, "t", "text/plain; name=\"caf\xC3\xA9\""));

  struct Case {
    std::string target;
    std::string text;
    bool is_error;
  };
  const Case cases[] = {
      {"/euc-kr", "HTTP 200 OK (text/html; charset=EUC-KR)\n\n안녕하세요\n\n세계 &amp; 우주", false},
      {"/utf8", "HTTP 200 OK (text/html; charset=utf-8)\n\nHelloWorld", false},
      {"/upper", "HTTP 200 OK (TEXT/HTML)\n\n<p>a</p>", false},
      {"/json", "HTTP 200 OK (application/json)\n\n{\"b\":1, \"a\":\"<p>\"}", false},
      {"/missing", "HTTP 404 Not Found\n\n<html><p>not here</p></html>", true},
      {"/long", "HTTP 200 OK (text/plain; charset=utf-8)\n\n" + long_body.substr(0, 10000) +
                    "\n\n... (이하 생략, 총 25000자)",
       false},
      {"/long404", "HTTP 500 Internal Server Error\n\n" + long_body.substr(0, 10000) + "\n\n... (이하 생략, 총 25000자)",
       true},
      {"/bare", "HTTP 200 OK ()\n\nplain", false},
      {"/bad-type", "HTTP 200 OK ()\n\nt", false},
  };
  // An HTTP error status such as 404 or 500 is a tool result with is_error set, never a handler
  // failure, hence the EXPECT_FALSE on failed for each row.
  for (const auto& c : cases) {
    auto o = run("fetch_url", "{" + url_arg(c.target) + "}");
    EXPECT_EQ(o.text, c.text) << c.target;
    EXPECT_EQ(o.is_error, c.is_error) << c.target;
    EXPECT_FALSE(o.failed) << c.target;
  }
}

TEST_F(FetchServer, FetchUrlHeaders) {
  fake_.on("GET", "/h", Reply::text(200, "ok"));
  run("fetch_url", "{" + url_arg("/h") + "}");
  run("fetch_url", "{" + url_arg("/h") + R"(,"headers":{"X-Num":5,"X-Str":"v","Accept":"text/html","Z":null}})");
  // A "headers" argument that is not an object is ignored and the request still goes out with the
  // defaults.
  run("fetch_url", "{" + url_arg("/h") + R"(,"headers":"Accept: x"})");
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header_values("Accept"), std::vector<std::string>{"*/*"});
  EXPECT_FALSE(reqs[0].header("User-Agent"));
  EXPECT_EQ(reqs[1].header_values("Accept"), std::vector<std::string>{"text/html"});
  EXPECT_EQ(reqs[1].header("X-Str"), "v");
  EXPECT_FALSE(reqs[1].header("X-Num"));
  EXPECT_FALSE(reqs[1].header("Z"));
  EXPECT_EQ(reqs[2].header_values("Accept"), std::vector<std::string>{"*/*"});
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(FetchServer, JsonCalls) {
  // The value of "n" lies between the signed 64-bit maximum 9223372036854775807 and the unsigned
  // one 18446744073709551615, so reading it as signed or as a double would change its digits. The
  // "*" lets one route answer each method in the table.
  fake_.on("*", "/api", Reply::json(200, R"({"b":[1,2.5,{}],"a":{"z":null,"y":[]},"n":12345678901234567890})"));
  // A success status with an empty body is still a failed call, because nothing can be parsed as
  // JSON.
  fake_.on("*", "/empty", Reply::text(204, ""));
  fake_.on("*", "/notjson", Reply::text(200, "<html>"));
  fake_.on("*", "/gone", Reply::json(410, R"({"error":"gone"})"));
  // extra is appended after the url member, so it is either empty or begins with a comma. An empty
  // content_type means that no Content-Type header may be sent at all, and accept lists the values
  // in order of arrival.
  struct Case {
    std::string target, extra;
    std::string method, body, content_type;
    std::vector<std::string> accept;
    std::string text;
    bool is_error = false, failed = false;
  };
  // Parsed answers are written anew with sorted keys and two-space indentation: "b", "a", "n" in
  // the reply becomes "a", "b", "n". Empty arrays and objects stay on one line.
  const std::string pretty =
      "HTTP 200 OK\n\n{\n  \"a\": {\n    \"y\": [],\n    \"z\": null\n  },\n  \"b\": [\n    1,\n    2.5,\n    {}\n  ],\n"
      "  \"n\": 12345678901234567890\n}";
  // The method is upper-cased before use, and one that is not a string, such as 5, falls back to
  // GET. A body counts as given even when it is null, and is then sent as the text null, on GET
  // too. A caller's Content-Type replaces the default, but a caller's Accept goes out as a second
  // value after application/json. The 410 answer keeps its raw text instead of being laid out
  // again.
  const Case cases[] = {
      {"/api", "", "GET", "", "", {"application/json"}, pretty},
      {"/api", R"(,"method":"post","body":{"q":"가","a":[1]})", "POST", R"({"a":[1],"q":"가"})", "application/json",
       {"application/json"}, pretty},
      {"/api", R"(,"method":5)", "GET", "", "", {"application/json"}, pretty},
      {"/api", R"(,"method":"delete","body":null)", "DELETE", "null", "application/json", {"application/json"}, pretty},
      {"/api", R"(,"body":null)", "GET", "null", "application/json", {"application/json"}, pretty},
      {"/api", R"(,"method":"Put","body":"s","headers":{"Content-Type":"application/merge-patch+json"})", "PUT",
       R"("s")", "application/merge-patch+json", {"application/json"}, pretty},
      {"/api", R"(,"headers":{"Accept":"text/plain"})", "GET", "", "", {"application/json", "text/plain"}, pretty},
      {"/gone", "", "GET", "", "", {"application/json"}, "HTTP 410 Gone\n\n{\"error\":\"gone\"}", true},
      {"/empty", "", "GET", "", "", {"application/json"},
       "API 호출 실패: JSON 파싱 실패: error decoding response body", false, true},
      {"/notjson", "", "GET", "", "", {"application/json"},
       "API 호출 실패: JSON 파싱 실패: error decoding response body", false, true},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto o = run("fetch_json", "{" + url_arg(c.target) + c.extra + "}");
    EXPECT_EQ(o.text, c.text) << c.extra;
    EXPECT_EQ(o.is_error, c.is_error) << c.extra;
    EXPECT_EQ(o.failed, c.failed) << c.extra;
    auto reqs = fake_.requests();
    // Each call must add exactly one request, so a silent retry would show here. ASSERT also
    // guards the back() below against an empty list.
    ASSERT_EQ(reqs.size(), ++n);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, c.method) << c.extra;
    EXPECT_EQ(r.body, c.body) << c.extra;
    auto types = r.header_values("Content-Type");
    EXPECT_EQ(types, c.content_type.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.content_type})
        << c.extra;
    EXPECT_EQ(r.header_values("Accept"), c.accept) << c.extra;
  }
}

TEST_F(FetchServer, RefusedBeforeAnyRequest) {
  // Must exist before the calls, since the log line checked at the end is written while they run.
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::fetch"});
  struct Case {
    std::string tool, args, text;
  };
  // A url of the wrong type reads as a missing one. An empty method string is refused, unlike a
  // method that is not a string, which means GET. Argument mistakes and requests that cannot be
  // built carry different prefixes, so the table also fixes which stage refuses.
  const Case cases[] = {
      {"fetch_url", "{}", "잘못된 인자: url이 필요합니다"},
      {"fetch_url", R"({"url":5})", "잘못된 인자: url이 필요합니다"},
      {"fetch_json", R"({"method":"GET"})", "잘못된 인자: url이 필요합니다"},
      {"fetch_json", "{" + url_arg("/api") + R"(,"method":"patch"})", "잘못된 인자: 지원하지 않는 HTTP 메서드: PATCH"},
      {"fetch_json", "{" + url_arg("/api") + R"(,"method":""})", "잘못된 인자: 지원하지 않는 HTTP 메서드: "},
      {"fetch_json", "{" + url_arg("/api") + R"(,"method":"head"})", "잘못된 인자: 지원하지 않는 HTTP 메서드: HEAD"},
      // Full Unicode upper-casing: the German sharp s becomes "SS".
      {"fetch_json", "{" + url_arg("/api") + R"(,"method":"poßt"})", "잘못된 인자: 지원하지 않는 HTTP 메서드: POSST"},
      // Only http and https; header names and values that HTTP does not allow.
      {"fetch_url", R"({"url":"file:///etc/passwd"})", "API 호출 실패: HTTP 요청 실패: builder error"},
      {"fetch_json", R"({"url":"gopher://127.0.0.1:70/"})", "API 호출 실패: HTTP 요청 실패: builder error"},
      {"fetch_url", R"({"url":"not a url"})", "API 호출 실패: HTTP 요청 실패: builder error"},
      {"fetch_url", "{" + url_arg("/h") + R"(,"headers":{"X-A":"v\r\nX-Injected: 1"}})",
       "API 호출 실패: HTTP 요청 실패: builder error"},
      {"fetch_url", "{" + url_arg("/h") + R"(,"headers":{"Bad Name":"v"}})", "API 호출 실패: HTTP 요청 실패: builder error"},
  };
  for (const auto& c : cases) {
    auto o = run(c.tool, c.args);
    EXPECT_EQ(o.text, c.text) << c.args;
    EXPECT_TRUE(o.failed) << c.args;
  }
  // No route is registered in this test, so the messages alone could not prove that nothing was
  // sent; the count does.
  EXPECT_EQ(fake_.request_count(), 0u);
  // The method is logged upper-cased even when it is refused.
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::builtin::fetch: JSON API 호출 url=" + fake_.url("/api") +
                           " method=PATCH"));
}

TEST_F(FetchServer, TransportFailures) {
  fake_.on("GET", "/silent", Reply::never_answer());
  // Up to ten redirects are followed. This chain starts at /r/0 and needs eleven to reach /r/11,
  // so the last hop is refused and the error names its target; the /ok chain needs ten and
  // arrives.
  fake_.redirect_chain("/r", 11, Reply::text(200, "end"));
  fake_.redirect_chain("/ok", 10, Reply::text(200, "end"));
  fake_.on("GET", "/broken", Reply::close_mid_body(std::string(1000, 'b'), 10));
  fake_.on("GET", "/huge", Reply::text(200, std::string(5000, 'h')));
  fake_.on("GET", "/huge404", Reply::text(404, std::string(5000, 'h')));
  // One set of limits serves the whole table, so the cases meant to succeed must also finish
  // within a second and stay under 4096 bytes.
  auto options = FetchHandler::default_options();
  options.total_timeout = 1s;  // the 30 s limit, shortened
  options.max_body_bytes = 4096;
  struct Case {
    std::string tool, target, text;
    bool failed;
  };
  // The two tools word the same broken body differently: fetch_url reports a failed read, while
  // fetch_json reports a failed parse.
  const Case cases[] = {
      {"fetch_url", "/silent", "API 호출 실패: HTTP 요청 실패: error sending request for url (" + fake_.url("/silent") + ")",
       true},
      {"fetch_url", "/r/0", "API 호출 실패: HTTP 요청 실패: error following redirect for url (" + fake_.url("/r/11") + ")",
       true},
      {"fetch_url", "/ok/0", "HTTP 200 OK (text/plain; charset=utf-8)\n\nend", false},
      {"fetch_url", "/broken", "API 호출 실패: 응답 읽기 실패: request or response body error", true},
      {"fetch_json", "/broken", "API 호출 실패: JSON 파싱 실패: request or response body error", true},
      // A body over the cap is refused like one that broke off; a failure page just
      // loses its text.
      {"fetch_url", "/huge", "API 호출 실패: 응답 읽기 실패: request or response body error", true},
      {"fetch_url", "/huge404", "HTTP 404 Not Found\n\n", false},
  };
  for (const auto& c : cases) {
    auto o = run(c.tool, "{" + url_arg(c.target) + "}", options);
    EXPECT_EQ(o.text, c.text) << c.target;
    EXPECT_EQ(o.failed, c.failed) << c.target;
  }
}

// The "fetch" server against a real web server: Python's http.server on loopback,
// serving files from a temporary directory.
#include "mcp/builtin/fetch.hpp"

#include "fixtures/process.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <regex>
#include <thread>

namespace asio = boost::asio;
using namespace quorvel::core::mcp;
using namespace quorvel::core::mcp::builtin;
using namespace std::chrono_literals;

namespace {

// failed and is_error tell two kinds of trouble apart. failed means the call gave no tool result
// and text holds the error's display; is_error is copied from a result that did arrive. The 404
// below gives is_error true with failed false, and the request after the server has stopped takes
// the failed path.
struct Outcome {
  std::string text;
  bool is_error = false;
  bool failed = false;
};

// Parameters are taken by value so that the coroutine frame owns them across the suspension, and
// the shared pointer keeps the handler alive until the call ends.
asio::awaitable<Outcome> call(std::shared_ptr<FetchHandler> h, std::string tool, ToolArguments args) {
  auto op = h->call_tool(std::move(tool), std::move(args));
  ToolOutcome r = co_await std::move(op);
  if (!r) co_return Outcome{r.error().display(), false, true};
  // at(0) and std::get throw on an empty content list or a first item that is not text, so an
  // unexpected shape fails the test.
  co_return Outcome{std::get<types::TextContent>(r->content.at(0)).text, r->isError, false};
}

// The port http.server reports on its first line ("Serving HTTP on 127.0.0.1 port N").
int served_port(const std::filesystem::path& log, std::chrono::seconds limit) {
  // Static, so the pattern is compiled once and not on each poll.
  static const std::regex line(R"(Serving HTTP on \S+ port (\d+))");
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::smatch m;
    // The log is read afresh on each pass, because the child process writes it while this loop
    // waits.
    std::string text = quorvel::test::read_text(log);
    if (std::regex_search(text, m, line)) return std::stoi(m[1]);
    std::this_thread::sleep_for(50ms);
  }
  // No real port is negative, so the caller's check for a port above 0 catches the timeout and
  // prints the log.
  return -1;
}

}  // namespace

TEST(FetchHttpServer, PagesJsonAndErrorsFromARealServer) {
  // Set before the handler exists, so that a proxy configured in the environment does not take the
  // loopback requests. The final 1 replaces a value that is already set.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  // The log gets a directory of its own, since everything in root is served and would show up in
  // the listing.
  quorvel::test::TempDir root, logs;
  quorvel::test::write_text(root.path() / "page.html",
                            "<!DOCTYPE html>\n<html><head><title>제목</title><style>h1{}</style></head>\n"
                            "<body>\n\n\n\n<h1>본문</h1><script>alert(1)</script></body></html>\n");
  // The keys are written z before a; the expected output further down has them sorted and
  // indented.
  quorvel::test::write_text(root.path() / "data.json", R"({"z":[1,2],"a":"값"})");
  auto log = logs.path() / "server.log";
  // Port 0 lets the system pick a free port, and -u turns off Python's output buffering so that
  // the line naming the port reaches the log at once.
  auto server = quorvel::test::Process::spawn(
      {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root.path().string()}, log);
  int port = served_port(log, 20s);
  ASSERT_GT(port, 0) << quorvel::test::read_text(log);
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  quorvel::test::AsyncRunner rt;
  auto h = std::make_shared<FetchHandler>(rt.executor());
  // The nested braces at the call sites build a JSON object, whose members become the tool's
  // arguments one by one.
  auto run = [&](std::string tool, Json args) {
    ToolArguments a;
    for (auto& [k, v] : args.items()) a.emplace(k, v);
    return rt.run(call(h, std::move(tool), std::move(a)), 60s);
  };

  auto page = run("fetch_url", {{"url", base + "/page.html"}});
  EXPECT_EQ(page.text, "HTTP 200 OK (text/html)\n\n제목\n\n본문");
  EXPECT_FALSE(page.is_error);

  auto listing = run("fetch_url", {{"url", base + "/"}});
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(listing.text.rfind("HTTP 200 OK (text/html; charset=utf-8)\n\nDirectory listing for /", 0), 0u)
      << listing.text;
  EXPECT_NE(listing.text.find("page.html"), std::string::npos);
  EXPECT_EQ(listing.text.find('<'), std::string::npos);

  auto missing = run("fetch_url", {{"url", base + "/nope.html"}});
  EXPECT_TRUE(missing.is_error);
  // The body of an error answer keeps its markup, unlike the page fetched above, which came back
  // as plain text.
  EXPECT_EQ(missing.text.rfind("HTTP 404 Not Found\n\n<!DOCTYPE", 0), 0u) << missing.text;

  auto json = run("fetch_json", {{"url", base + "/data.json"}});
  EXPECT_EQ(json.text, "HTTP 200 OK\n\n{\n  \"a\": \"값\",\n  \"z\": [\n    1,\n    2\n  ]\n}");

  // http.server answers a POST with 501 and an HTML page: a result marked as an error.
  auto post = run("fetch_json", {{"url", base + "/data.json"}, {"method", "POST"}, {"body", {{"k", 1}}}});
  EXPECT_TRUE(post.is_error);
  EXPECT_EQ(post.text.rfind("HTTP 501 Not Implemented\n\n", 0), 0u) << post.text;

  server.stop();
  // Nothing listens on the port any more, so this exercises the path where the request itself
  // fails and no HTTP status exists.
  auto gone = run("fetch_url", {{"url", base + "/page.html"}});
  EXPECT_EQ(gone.text, "API 호출 실패: HTTP 요청 실패: error sending request for url (" + base + "/page.html)");
}

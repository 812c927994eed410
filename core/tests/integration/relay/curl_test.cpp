// The relay's HTTP answers as curl sees them.
#include "relay_harness.hpp"

#include "support/line_child.hpp"

using namespace relay_test;
using quorvel::test::LineChild;

namespace {

// Status 0 with an empty body stands for a run that gave no usable output; no expected row has
// that status.
struct CurlResult {
  int status = 0;
  std::string body;
};

// Runs curl and returns the status and the body it printed.
CurlResult run_curl(std::vector<std::string> args) {
  // The -w format puts the status on a line of its own after the body, even when the body has no
  // line break at its end. Curl's limit of 30 seconds ends it before the 40 second wait for a line
  // does.
  std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  LineChild child(argv);
  std::vector<std::string> lines;
  while (auto line = child.read_line(std::chrono::seconds(40))) lines.push_back(*line);
  CurlResult r;
  // An empty body still gives two lines, "" and "202", so fewer means the status line is missing.
  if (lines.size() < 2) return r;
  r.status = std::atoi(lines.back().c_str());
  lines.pop_back();
  // Puts back the line breaks that reading by lines took away. For the 202 case one empty line is
  // left, and the body is "".
  for (std::size_t i = 0; i < lines.size(); ++i) r.body += (i ? "\n" : "") + lines[i];
  return r;
}

}  // namespace

TEST(RelayCurl, AnswerTable) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  const std::string tok = "X-Quorvel-Token: " + token;
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // --data-binary makes curl send a POST with the text unchanged, so these rows need no -X.
  auto body_of = [&](std::string b) { return std::vector<std::string>{"-H", tok, "-H", json, "--data-binary", b, url}; };
  // The rows also fix the order of checks: an unknown path gives 404 even without a token, and a
  // foreign Host or Origin gives 403 despite a valid one. JSON-RPC errors travel with status 200.
  // The ids "abc" and 7 come back as sent, while 1.5 is answered with null.
  const std::vector<Case> cases = {
      {"404", {"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/other"}, 404, R"({"error":"Not Found"})"},
      {"401 missing", {"-X", "POST", "--data-binary", "{}", url}, 401, R"({"error":"X-Quorvel-Token 헤더 필요"})"},
      {"401 invalid", {"-H", "X-Quorvel-Token: nope", "--data-binary", "{}", url}, 401, R"({"error":"유효하지 않은 토큰"})"},
      {"405 get", {"-H", tok, url}, 405, R"({"error":"SSE 스트림은 아직 미지원"})"},
      {"405 delete", {"-X", "DELETE", "-H", tok, url}, 405, R"({"error":"Method not allowed"})"},
      {"202", body_of(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 202, ""},
      {"-32700", body_of("{oops"), 200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"-32601", body_of(R"({"jsonrpc":"2.0","id":"abc","method":"x"})"), 200,
       R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"Method not found: x"}})"},
      {"id 7", body_of(R"({"jsonrpc":"2.0","id":7,"method":"x"})"), 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {"id null", body_of(R"({"jsonrpc":"2.0","id":null,"method":"x"})"), 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {"id 1.5", body_of(R"({"jsonrpc":"2.0","id":1.5,"method":"x"})"), 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {"foreign host", {"-H", "Host: evil.example", "-H", tok, "--data-binary", "{}", url}, 403, R"({"error":"Forbidden"})"},
      {"foreign origin", {"-H", "Origin: http://evil.example", "-H", tok, "--data-binary", "{}", url}, 403,
       R"({"error":"Forbidden"})"},
  };
  for (const auto& c : cases) {
    auto r = run_curl(c.args);
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

// Relayed calls to an HTTP server that fails them with a large body: what reaches the
// agent and the audit log is the error with a short excerpt of the body, the body itself
// is never held whole, and calls at once do not wait on each other.
#include "relay_harness.hpp"

#include "fixtures/hostile_http.hpp"
#include "support/process_probe.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace relay_test;
using quorvel::test::HostileAnswer;
using quorvel::test::HostileHttpServer;

namespace {


// A server whose one read-only tool "fail" answers every call with status 500 and a body
// of `body_bytes` letters "a", sent as long as the client takes them.
HostileAnswer failing_server(const std::string& request, std::size_t body_bytes) {
  auto msg = Json::parse(request);
  if (!msg.contains("id")) return HostileAnswer{"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"};
  const auto method = msg.at("method").get<std::string>();
  if (method == "tools/call") {
    return HostileAnswer{"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body_bytes) + "\r\n\r\n",
                         true};
  }
  Json result = Json::object();
  if (method == "initialize") {
    result = Json{{"protocolVersion", "2025-03-26"},
                  {"capabilities", {{"tools", Json::object()}}},
                  {"serverInfo", {{"name", "failing"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    result = Json{{"tools", Json::array({Json{{"name", "fail"},
                                              {"inputSchema", {{"type", "object"}}},
                                              {"annotations", {{"readOnlyHint", true}}}}})}};
  }
  const std::string text = Json{{"jsonrpc", "2.0"}, {"id", msg.at("id")}, {"result", result}}.dump();
  return HostileAnswer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\n\r\n" + text};
}

}  // namespace

// Eight calls at once, each failed with a 60 MiB body. Without the excerpt every call
// carried the whole body into its answer, its audit record and the log, and the eight
// raised this process's peak by about 2 GiB and took up to a minute and more.
TEST(RelayServerFailures, AFailingServersBodyReachesAgentsAsAnExcerpt) {
  constexpr std::size_t kBody = std::size_t{60} << 20;
  constexpr int kCalls = 8;
  HostileHttpServer server([](const std::string& body) { return failing_server(body, kBody); }, kBody, true);
  Harness h;
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->register_server(types::McpServerConfig{"failing", "Failing", types::HttpTransport{server.url()},
                                                             std::nullopt, {}, {}, false, std::nullopt}));
  }
  h.start_server("failing");
  const auto port = h.start();
  const auto token = h.issue_token("S-fail");

  const long before = quorvel::test::reset_peak_kb();
  std::vector<RawResponse> answers(kCalls);
  std::vector<long long> ms(kCalls);
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        answers[i] = post(port, token, rpc(100 + i, "tools/call", Json{{"name", "fail"}, {"arguments", Json::object()}}));
        ms[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      });
    }
    for (auto& t : callers) t.join();
  }
  const long peak = quorvel::test::status_kb(0, "VmHWM");
  std::printf("%d failing calls: peak %ld kB over %ld kB before, slowest %lld ms\n", kCalls, peak - before, before,
              *std::max_element(ms.begin(), ms.end()));

  const std::string error = "도구 실행 실패: 레지스트리 에러: 클라이언트 에러: 트랜스포트 에러 (http): HTTP 에러 (status=500): " +
                            std::string(1024, 'a') + "…(이하 생략)";
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].status, 200);
    const Json answer = answers[i].json();
    EXPECT_EQ(answer["id"], 100 + i);
    EXPECT_EQ(answer["error"]["code"], -32603);
    EXPECT_EQ(answer["error"]["message"], error);
  }
  std::size_t failed = 0;
  for (const auto& e : h.audit_entries()) {
    if (e.event_type != core::audit::logger::AuditEventType::ActionFailed) continue;
    ++failed;
    EXPECT_EQ(e.details, error);
  }
  EXPECT_EQ(failed, static_cast<std::size_t>(kCalls));
  // The bodies' reads and answers: a few hundred KiB, and the sanitizer's quarantine and
  // its threads' caches, as the eight calls run at once; one body held whole is 60 MiB more.
  EXPECT_LT(peak - before, 96 * 1024) << "peak " << peak << " kB, before " << before << " kB";
}

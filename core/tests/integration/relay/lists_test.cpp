// The relay's resource and prompt lists: made once for every agent while the servers'
// lists stay (agents asking at once share one text, and a server that stops takes its
// items out), reads and prompts found in place, and all running servers' lists together
// have one bound, past which a server does not start.
#include "relay_harness.hpp"

#include "mcp/registry/registry.hpp"
#include "support/drained_post.hpp"
#include "support/process_probe.hpp"

#include <cstdio>
#include <thread>

using namespace relay_test;
using quorvel::test::DrainedAnswer;
using quorvel::test::post_drained;

namespace {

// A stdio server offering `kind` ("resources" or "prompts"): one page of `items` items of
// `bytes` bytes each as the hub counts them.
types::McpServerConfig list_server(const std::string& id, const std::string& kind, int items, int bytes) {
  types::McpServerConfig c;
  c.id = id;
  c.name = id;
  c.transport = types::StdioTransport{};
  c.command = "python3";
  c.args = {std::string(QUORVEL_FIXTURES_DIR) + "/mcp_stdio_server.py", "--list-pages",
            kind + ",1," + std::to_string(items) + "," + std::to_string(bytes)};
  return c;
}

void register_server(Harness& h, types::McpServerConfig config) {
  auto g = h.registry->try_lock();
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->register_server(std::move(config)));
}

// The start's error text, or "ok".
core::mcp::registry::McpRegistry::Result<void> start(Harness& h, const std::string& id) {
  auto go = [](relay::SharedRegistry reg, std::string id) -> asio::awaitable<core::mcp::registry::McpRegistry::Result<void>> {
    auto r = co_await core::mcp::registry::start_server(std::move(reg), std::move(id));
    co_return r;
  };
  return h.rt.run(go(h.registry, id), std::chrono::seconds(60));
}

std::string start_text(Harness& h, const std::string& id) {
  auto r = start(h, id);
  return r ? std::string("ok") : r.error().display();
}

void stop(Harness& h, const std::string& id) {
  auto go = [](relay::SharedRegistry reg, std::string id) -> asio::awaitable<bool> {
    auto r = co_await core::mcp::registry::stop_server(std::move(reg), std::move(id));
    co_return r.has_value();
  };
  ASSERT_TRUE(h.rt.run(go(h.registry, id), std::chrono::seconds(60)));
}

std::size_t listed(const RawResponse& r, const char* key) {
  if (r.status != 200) return 0;
  return r.json()["result"][key].size();
}

}  // namespace

// 32 agents at once, half of them listing 4 MiB of resources, half 4 MiB of prompts.
// Rebuilt and copied per request, each answer held the registry's lists copied, one
// dynamic value of them and its text: hundreds of MiB together. Made once, they share
// the two texts.
TEST(RelayLists, ResourceAndPromptListsAreMadeOnceForAgentsAtOnce) {
  constexpr int kItems = 1000;
  constexpr int kBytes = 4096;
  constexpr int kAgents = 32;
  Harness h;
  register_server(h, list_server("res", "resources", kItems, kBytes));
  register_server(h, list_server("pro", "prompts", kItems, kBytes));
  ASSERT_EQ(start_text(h, "res"), "ok");
  ASSERT_EQ(start_text(h, "pro"), "ok");
  const auto port = h.start();
  const auto token = h.issue_token("S-lists");

  const std::string resources = rpc(1, "resources/list");
  const std::string prompts = rpc(2, "prompts/list");
  {
    const RawResponse r = post(port, token, resources);
    ASSERT_EQ(listed(r, "resources"), static_cast<std::size_t>(kItems)) << r.body.substr(0, 200);
    EXPECT_EQ(r.json()["result"]["resources"][7]["name"], "r0007");
    const RawResponse p = post(port, token, prompts);
    ASSERT_EQ(listed(p, "prompts"), static_cast<std::size_t>(kItems)) << p.body.substr(0, 200);
    EXPECT_EQ(p.json()["result"]["prompts"][7]["name"], "p0007");
  }
  const DrainedAnswer one_r = post_drained(port, token, resources);
  const DrainedAnswer one_p = post_drained(port, token, prompts);
  ASSERT_GT(one_r.body, static_cast<std::size_t>(kItems) * kBytes);
  ASSERT_GT(one_p.body, static_cast<std::size_t>(kItems) * kBytes);

  const long before = quorvel::test::reset_peak_kb();
  std::vector<DrainedAnswer> answers(kAgents);
  {
    std::vector<std::thread> agents;
    for (int i = 0; i < kAgents; ++i) {
      agents.emplace_back([&, i] { answers[i] = post_drained(port, token, i % 2 ? prompts : resources); });
    }
    for (auto& t : agents) t.join();
  }
  const long peak = quorvel::test::status_kb(0, "VmHWM");
  std::printf("%d list requests at once: peak %ld kB over %ld kB before\n", kAgents, peak - before, before);
  for (int i = 0; i < kAgents; ++i) {
    const DrainedAnswer& want = i % 2 ? one_p : one_r;
    EXPECT_EQ(answers[i].status, 200) << i;
    EXPECT_EQ(answers[i].body, want.body) << i;
    EXPECT_EQ(answers[i].start, want.start) << i;
  }
  // The answers' buffers and the sanitizer's quarantine; one list copied per answer is
  // 4 MiB more each, its dynamic value several times that.
  EXPECT_LT(peak - before, 32 * 1024) << "peak " << peak << " kB, before " << before << " kB";

  // A read or a prompt goes to the server that lists it; one nobody lists reaches none.
  auto error_of = [&](const std::string& method, const Json& params) {
    return post(port, token, rpc(3, method, params)).json()["error"]["message"].get<std::string>();
  };
  const std::string uri(kBytes - 5, 'x');
  EXPECT_NE(error_of("resources/read", Json{{"uri", uri}}).find("no resources/read"), std::string::npos);
  EXPECT_EQ(error_of("resources/read", Json{{"uri", "mem://none"}}).find("no resources/read"), std::string::npos);
  EXPECT_NE(error_of("prompts/get", Json{{"name", "p0007"}}).find("no prompts/get"), std::string::npos);
  EXPECT_EQ(error_of("prompts/get", Json{{"name", "p9999"}}).find("no prompts/get"), std::string::npos);

  // A server that stops takes its items out of the next answer; the other list stays.
  stop(h, "res");
  EXPECT_EQ(post(port, token, resources).json()["result"]["resources"], Json::array());
  EXPECT_EQ(listed(post(port, token, prompts), "prompts"), static_cast<std::size_t>(kItems));
  register_server(h, list_server("res2", "resources", 3, 64));
  ASSERT_EQ(start_text(h, "res2"), "ok");
  EXPECT_EQ(listed(post(port, token, resources), "resources"), 3u);
}

// Three MiB for all lists together: a server whose lists would pass it with those of the
// running servers does not start, with its own text, and offers nothing; once another
// stops, it starts.
TEST(RelayLists, AServerWhoseListsPassTheBoundForAllServersDoesNotStart) {
  constexpr std::size_t kBound = std::size_t{3} << 20;
  core::mcp::client::ClientOptions options;
  options.max_all_lists_bytes = kBound;
  Harness h(Harness::fast_limits(), true, options);
  register_server(h, list_server("a", "resources", 512, 4096));  // 2 MiB
  register_server(h, list_server("b", "prompts", 512, 4096));    // 2 MiB
  ASSERT_EQ(start_text(h, "a"), "ok");
  auto result = start(h, "b");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, core::mcp::registry::McpRegistryError::Kind::ListsFull);
  EXPECT_EQ(result.error().bound, core::peer::Bound::AllListsBytes);
  const std::string refused = result.error().display();
  const std::string head = "실행 중인 서버의 목록이 모두 합쳐 너무 큽니다: b (";
  const std::string tail = "바이트, 최대 " + std::to_string(kBound) + "바이트)";
  EXPECT_EQ(refused.rfind(head, 0), 0u) << refused;
  EXPECT_TRUE(refused.size() > tail.size() && refused.ends_with(tail)) << refused;
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE((*g)->is_server_running("b"));
    EXPECT_TRUE((*g)->is_server_running("a"));
  }
  const auto port = h.start();
  const auto token = h.issue_token("S-bound");
  EXPECT_EQ(listed(post(port, token, rpc(1, "prompts/list")), "prompts"), 0u);
  EXPECT_EQ(listed(post(port, token, rpc(2, "resources/list")), "resources"), 512u);

  stop(h, "a");
  ASSERT_EQ(start_text(h, "b"), "ok");
  EXPECT_EQ(listed(post(port, token, rpc(3, "prompts/list")), "prompts"), 512u);
  EXPECT_EQ(listed(post(port, token, rpc(4, "resources/list")), "resources"), 0u);
}

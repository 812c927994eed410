// The relay while a stdio server started through the registry hangs in its handshake:
// agents are served meanwhile, and the start ends with its own time-out.
#include "relay_harness.hpp"

#include "mcp/registry/registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <thread>

using namespace relay_test;

namespace {

types::McpServerConfig python_server(const std::string& id, std::vector<std::string> flags) {
  types::McpServerConfig c;
  c.id = id;
  c.name = id;
  c.transport = types::StdioTransport{};
  c.command = "python3";
  c.args = {std::string(QUORVEL_FIXTURES_DIR) + "/mcp_stdio_server.py"};
  for (auto& f : flags) c.args.push_back(std::move(f));
  return c;
}

std::vector<std::string> listed_names(const RawResponse& r) {
  std::vector<std::string> names;
  if (r.status != 200) return names;
  const Json body = r.json();
  for (const auto& t : body["result"]["tools"]) names.push_back(t["name"]);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(RelaySlowServer, AgentsAreServedWhileAServerSitsInInitialize) {
  core::mcp::client::ClientOptions options;
  options.stdio.request_timeout = std::chrono::seconds(8);
  Harness h(Harness::fast_limits(), true, options);
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->register_server(python_server("hang", {"--hang-initialize"})));
  }
  auto port = h.start();
  auto token = h.issue_token("S-slow");
  const std::vector<std::string> fake_tools = {"explode", "note", "peek", "soft", "stamp"};
  ASSERT_EQ(listed_names(post(port, token, rpc(1, "tools/list"))), fake_tools);

  auto hanging = asio::co_spawn(h.rt.context(), core::mcp::registry::start_server(h.registry, "hang"),
                                asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the handshake is under way
  ASSERT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Each request on its own connection, as agents come and go; each within a second.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto started = std::chrono::steady_clock::now();
    auto listed = post(port, token, rpc(10 + i, "tools/list"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(listed_names(listed), fake_tools);

    const auto called_at = std::chrono::steady_clock::now();
    auto called = post(port, token, rpc(20 + i, "tools/call", Json{{"name", "peek"}, {"arguments", Json::object()}}));
    EXPECT_LT(std::chrono::steady_clock::now() - called_at, std::chrono::seconds(1));
    ASSERT_EQ(called.status, 200);
    EXPECT_EQ(called.json()["result"]["content"][0]["text"], "fake:peek:{}") << called.body;
  }
  ASSERT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The start still ends with its time-out, and the relay offers what it did before.
  ASSERT_EQ(hanging.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto failed = hanging.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "클라이언트 에러: 트랜스포트 에러 (stdio): 응답 대기 타임아웃");
  EXPECT_EQ(listed_names(post(port, token, rpc(30, "tools/list"))), fake_tools);
}

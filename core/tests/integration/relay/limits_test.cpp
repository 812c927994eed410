// The relay under misbehaving local clients: the connection cap, the head time limit of
// connections without a valid token, and a request whose handling throws.
#include "relay_harness.hpp"

#include "support/loopback_socket.hpp"

#include <poll.h>

#include <stdexcept>
#include <thread>

using namespace relay_test;

namespace {

const std::string kLimitsInit = rpc(1, "initialize", Json{{"protocolVersion", "2025-03-26"}});

// True when the peer closed `fd` (EOF or reset) within `limit`, having sent nothing.
bool closed_silently(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// The descriptors in `fds` that the peer has closed by now.
std::size_t count_closed(const std::vector<int>& fds) {
  std::size_t n = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) continue;
    char c;
    if (::recv(fd, &c, 1, MSG_PEEK) <= 0) ++n;
  }
  return n;
}

// A built-in server whose read-only tool throws from inside its handler.
class ThrowingHandler : public core::mcp::transport::BuiltinHandler {
 public:
  std::string id() const override { return "thrower"; }
  types::InitializeResult server_info() const override {
    return {"2025-03-26", types::ServerCapabilities{types::ToolsCapability{}, std::nullopt, std::nullopt, std::nullopt},
            types::ServerInfo{"thrower", "1.0"}, std::nullopt};
  }
  std::vector<types::ToolDefinition> list_tools() const override { return {tool("blow_up", true)}; }
  asio::awaitable<core::util::Expected<types::ToolCallResult, core::mcp::transport::BuiltinHandlerError>> call_tool(
      std::string, core::mcp::transport::ToolArguments) override {
    throw std::runtime_error("handler bug");
    co_return types::ToolCallResult{};
  }
};

}  // namespace

TEST(RelayLimits, ConnectionsPastTheCapCloseAndIdleOnesWithoutTokenTimeOut) {
  relay::RelayLimits limits = Harness::fast_limits();
  limits.header_timeout = std::chrono::seconds(3);
  Harness h(limits);
  auto port = h.start();
  auto token = h.issue_token("S1");
  ASSERT_EQ(relay::kMaxConnections, limits.max_connections);

  // An agent's kept-alive connection, and one whose only request was refused.
  RawConnection agent(port);
  ASSERT_TRUE(agent.send(post_bytes(port, token, kLimitsInit)));
  ASSERT_EQ(agent.receive().status, 200);
  RawConnection refused(port);
  ASSERT_TRUE(refused.send(post_bytes(port, "wrong", kLimitsInit)));
  ASSERT_EQ(refused.receive().status, 401);

  // Fill the cap with idle connections and go 8 past it.
  const std::size_t extra = 8;
  std::vector<int> idle;
  for (std::size_t i = 0; i < relay::kMaxConnections - 2 + extra; ++i) {
    int fd = quorvel::test::connect_loopback(port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // Those past the cap are closed at once, the others are held until the head limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(count_closed(idle), extra);
  {
    int late = quorvel::test::connect_loopback(port);
    ASSERT_GE(late, 0);
    EXPECT_TRUE(closed_silently(late, std::chrono::milliseconds(1000)));
    ::close(late);
  }
  // The agent is served meanwhile, on the connection it holds.
  ASSERT_TRUE(agent.send(post_bytes(port, token, rpc(2, "tools/list"))));
  EXPECT_EQ(agent.receive().status, 200);

  // Past the head limit: every connection without a valid token is gone, the agent's stays.
  EXPECT_TRUE(refused.closed_by_peer(std::chrono::seconds(10)));
  for (int i = 0; i < 100 && count_closed(idle) < idle.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(count_closed(idle), idle.size());
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(agent.send(post_bytes(port, token, rpc(3, "tools/list"))));
  EXPECT_EQ(agent.receive().status, 200);
  // Room again for new connections.
  auto fresh = post(port, token, kLimitsInit);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.json()["result"]["serverInfo"]["name"], "Quorvel MCP Hub");
}

TEST(RelayLimits, AHeadThatNeverCompletesIsCutOffFromTheAccept) {
  relay::RelayLimits limits = Harness::fast_limits();
  limits.header_timeout = std::chrono::seconds(2);
  Harness h(limits);
  auto port = h.start();
  // Nothing sent, or a head sent a byte at a time that never ends: both close within the
  // limit counted from the accept, not from the first byte.
  RawConnection silent(port);
  RawConnection trickle(port);
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(trickle.send("P"));
  EXPECT_TRUE(silent.closed_by_peer(std::chrono::seconds(5)));
  EXPECT_TRUE(trickle.closed_by_peer(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3200));
}

TEST(RelayLimits, AThrowingRequestGetsTheInternalErrorAndTheConnectionStays) {
  Harness h;
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    (*g)->register_builtin_handler(std::make_shared<ThrowingHandler>());
    ASSERT_TRUE((*g)->register_server(types::McpServerConfig{"thrower-builtin", "Thrower", types::BuiltinTransport{"thrower"},
                                                             std::nullopt, {}, {}, false, std::nullopt}));
  }
  h.start_server("thrower-builtin");
  auto port = h.start();
  auto token = h.issue_token("S1");

  RawConnection c(port);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c.send(post_bytes(port, token, rpc(41 + round, "tools/call", Json{{"name", "blow_up"}}))));
    auto r = c.receive();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":)" + std::to_string(41 + round) +
                          R"(,"error":{"code":-32603,"message":"Internal error"}})");
  }
  ASSERT_TRUE(c.send(post_bytes(port, token, kLimitsInit)));
  EXPECT_EQ(c.receive().json()["result"]["serverInfo"]["name"], "Quorvel MCP Hub");
}

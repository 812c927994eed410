// Relayed calls at once to one stdio server that answers each with a large result: every
// call is answered whole, with its own id, within the time a server has for its answer, as
// the calls' work on their answers does not wait on each other.
#include "relay_harness.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

using namespace relay_test;

// Every answer whole and its own. Sized to be answered well within the limit on two cores
// of the sanitized build (about a third of it), so this is no check of speed: whether one
// connection's work holds back another's is shown by order below. No peak is checked here:
// the sanitizer's quarantine of freed blocks outweighs what sixteen such answers hold.
TEST(RelayLargeResults, CallsAtOnceToOneStdioServerAreAnsweredWholeEachWithItsOwnId) {
  constexpr std::size_t kResult = std::size_t{2} << 20;
  constexpr int kCalls = 16;
  const core::mcp::client::ClientOptions options;
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(options.stdio.request_timeout);
  Harness h(Harness::fast_limits(), false, options);
  types::McpServerConfig big;
  big.id = "big";
  big.name = "big";
  big.transport = types::StdioTransport{};
  big.command = "python3";
  big.args = {std::string(QUORVEL_FIXTURES_DIR) + "/mcp_stdio_server.py", "--readonly-tools", "big", "--result-bytes",
              std::to_string(kResult)};
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->register_server(big));
  }
  h.start_server("big");
  const auto port = h.start();
  const auto token = h.issue_token("S-big");

  std::vector<int> status(kCalls);
  std::vector<Json> answers(kCalls);
  std::vector<std::size_t> length(kCalls);
  std::vector<long long> ms(kCalls);
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&, i] {
        RawConnection c(port);
        RawResponse r;
        const Json params{{"name", "big"}, {"arguments", Json::object()}};
        if (c.send(post_bytes(port, token, rpc(100 + i, "tools/call", params)))) r = c.receive(limit);
        ms[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        status[i] = r.status;
        if (r.status != 200) return;
        // The text's letters are counted and cut out; the rest is read as the answer.
        const auto at = r.body.find("\"text\":\"");
        if (at == std::string::npos) return;
        const auto from = at + 8;
        const auto to = r.body.find_first_not_of('a', from);
        length[i] = (to == std::string::npos ? r.body.size() : to) - from;
        r.body.erase(from, length[i]);
        answers[i] = Json::parse(r.body, nullptr, false);
      });
    }
    for (auto& t : callers) t.join();
  }
  std::printf("%d calls of %zu MiB: slowest %lld ms\n", kCalls, kResult >> 20, *std::max_element(ms.begin(), ms.end()));

  const Json text_item{{"type", "text"}, {"text", ""}};
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(status[i], 200) << "after " << ms[i] << " ms";
    EXPECT_EQ(length[i], kResult);
    EXPECT_EQ(answers[i], (Json{{"jsonrpc", "2.0"},
                                {"id", 100 + i},
                                {"result", {{"content", Json::array({text_item})}, {"isError", false}}}}));
  }
}

namespace {

// A built-in server whose read-only tool "hold" keeps its thread until let go, as a call's
// work on a large result keeps its connection busy.
class HoldingHandler : public core::mcp::transport::BuiltinHandler {
 public:
  std::string id() const override { return "holder"; }
  types::InitializeResult server_info() const override {
    return {"2025-03-26", types::ServerCapabilities{types::ToolsCapability{}, std::nullopt, std::nullopt, std::nullopt},
            types::ServerInfo{"holder-server", "1.0"}, std::nullopt};
  }
  std::vector<types::ToolDefinition> list_tools() const override { return {tool("hold", true)}; }
  asio::awaitable<core::util::Expected<types::ToolCallResult, core::mcp::transport::BuiltinHandlerError>> call_tool(
      std::string, core::mcp::transport::ToolArguments) override {
    entered.set_value();
    // Blocks the thread on purpose; bounded, so a relay that never lets go still ends.
    const bool let_go = released.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    co_return types::ToolCallResult{{types::TextContent{let_go ? "let go" : "gave up"}}, false};
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

}  // namespace

// A call whose connection is busy working (on a large result, say) holds back no other
// connection: the second call is answered while the first is still at work. With every
// connection's work on one strand the second waited for the first to end.
TEST(RelayLargeResults, AConnectionAtWorkOnItsCallHoldsBackNoOtherConnection) {
  Harness h;
  auto holder = std::make_shared<HoldingHandler>();
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    (*g)->register_builtin_handler(holder);
    ASSERT_TRUE((*g)->register_server(types::McpServerConfig{"holder-builtin", "Holder", types::BuiltinTransport{"holder"},
                                                             std::nullopt, {}, {}, false, std::nullopt}));
  }
  h.start_server("holder-builtin");
  const auto port = h.start();
  const auto token = h.issue_token("S-hold");

  RawResponse held;
  std::thread first([&] {
    held = post(port, token, rpc(1, "tools/call", Json{{"name", "hold"}, {"arguments", Json::object()}}));
  });
  const bool at_work = holder->entered.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  RawResponse other;
  if (at_work) other = post(port, token, rpc(2, "tools/call", Json{{"name", "peek"}, {"arguments", Json::object()}}));
  holder->release.set_value();
  first.join();
  ASSERT_TRUE(at_work);

  ASSERT_EQ(other.status, 200) << "the second call was not answered while the first was at work";
  EXPECT_EQ(other.json()["result"]["content"][0]["text"], "fake:peek:{}");
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(held.json()["result"]["content"][0]["text"], "let go");
}

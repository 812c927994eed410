// A whole exchange with a real npm server over stdio (initialize, tools/list, a call,
// close) while the n-th read or write on its pipes fails, for every n until the
// exchange runs through with no fault left to inject.
#include "mcp/client/client.hpp"

#include "support/failing_pipes.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace quorvel::core::mcp;
using quorvel::test::FailNthPipeOp;

namespace {

const std::string kMemoryServer =
    std::string(QUORVEL_FIXTURES_DIR) + "/node/node_modules/@modelcontextprotocol/server-memory/dist/index.js";
const std::string kClosed = "트랜스포트 에러 (stdio): 연결이 닫혔습니다";
constexpr auto kRunLimit = std::chrono::seconds(40);

// "ok" when every step gave what the server holds, else the first error's text.
asio::awaitable<std::string> exchange(types::McpServerConfig config, client::ClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto connected = co_await client::McpClient::connect(ex, std::move(config), std::move(options));
  if (!connected) co_return connected.error().display();
  auto c = std::move(*connected);
  const auto tools = c->tools();
  const bool listed = std::any_of(tools.begin(), tools.end(), [](const auto& t) { return t.name == "read_graph"; });
  auto called = co_await c->call_tool("read_graph", {});
  co_await c->disconnect();
  if (!called) co_return called.error().display();
  if (!listed) co_return "tools/list without read_graph";
  if (called->isError || called->content.size() != 1) co_return "unexpected call result";
  const auto* text = std::get_if<types::TextContent>(&called->content[0]);
  if (!text || nlohmann::json::parse(text->text, nullptr, false) != nlohmann::json{{"entities", nlohmann::json::array()},
                                                                                   {"relations", nlohmann::json::array()}}) {
    co_return "unexpected call result";
  }
  co_return "ok";
}

struct ExchangeRun {
  std::optional<std::string> outcome;  // none: the exchange did not finish in time
  bool drained = false;                // every task of the transport ended
};

// On a context of its own, so that nothing of the transport is left running once the
// context has run out of work.
ExchangeRun run_exchange(types::McpServerConfig config, client::ClientOptions options) {
  asio::io_context ctx;
  ExchangeRun run;
  std::exception_ptr error;
  asio::co_spawn(ctx, exchange(std::move(config), std::move(options)), [&](std::exception_ptr e, std::string r) {
    error = e;
    if (!e) run.outcome = std::move(r);
  });
  // Two threads: the stderr reader runs beside the strand of the other two tasks.
  std::thread second([&ctx] { ctx.run_for(kRunLimit); });
  ctx.run_for(kRunLimit);
  second.join();
  run.drained = ctx.stopped();
  if (error) std::rethrow_exception(error);
  return run;
}

}  // namespace

TEST(StdioPipeFaults, EveryFailedReadOrWriteEndsTheExchangeCleanly) {
  quorvel::test::TempDir home;
  types::McpServerConfig config{"memory", "memory", types::StdioTransport{}, "node", {kMemoryServer},
                                {{"MEMORY_FILE_PATH", (home.path() / "memory.jsonl").string()}}, false, std::nullopt};
  client::ClientOptions options;
  options.stdio.request_timeout = std::chrono::seconds(20);
  options.stdio.shutdown_grace = std::chrono::milliseconds(500);

  const int fds = quorvel::test::open_descriptor_count();
  const int children = quorvel::test::child_process_count();
  bool ran_through = false;
  int failures = 0;
  for (int n = 0; n < 100 && !ran_through; ++n) {
    SCOPED_TRACE("failing pipe operation " + std::to_string(n));
    FailNthPipeOp fault(n);
    options.stdio.pipe_fault = fault.hook();
    const auto started = std::chrono::steady_clock::now();
    ExchangeRun run = run_exchange(config, options);
    ASSERT_TRUE(run.outcome) << "no answer within " << kRunLimit.count() << " s";
    EXPECT_TRUE(run.drained) << "transport tasks still running after the exchange";
    EXPECT_EQ(quorvel::test::open_descriptor_count(), fds) << "descriptors left open";
    EXPECT_EQ(quorvel::test::child_process_count(), children) << "child process left behind";
    // The requests fail at once, not after their 20 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));

    const auto failed = fault.failed();
    if (!failed) {
      EXPECT_EQ(*run.outcome, "ok");
      ran_through = true;
      continue;
    }
    SCOPED_TRACE(std::string("on ") + quorvel::test::pipe_name(*failed));
    if (*run.outcome != "ok") {
      ++failures;
      EXPECT_EQ(*run.outcome, kClosed);
    }
    // Every request is written once: losing a write loses its answer.
    if (*failed == transport::StdioPipe::Stdin) {
      EXPECT_EQ(*run.outcome, kClosed);
    }
  }
  EXPECT_TRUE(ran_through) << "the exchange never ran through";
  EXPECT_GT(failures, 4);
}

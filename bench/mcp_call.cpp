// MCP tools/call through our client against the SDK's own stdio client, both calling
// server-everything's "echo" over stdio in the same run (rounds interleaved):
//   latency:     p50 and p99 of one call after a warm-up (target: ours p50 <= 1.1x)
//   concurrency: 32 calls in flight at once, 16 to each of two servers (a 200 ms
//                operation each), against 16 calls to one server alone; through the
//                registry as the relay calls it (target: about 1.0x the slower server)
// Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "fixtures/process.hpp"
#include "mcp/client/client.hpp"
#include "mcp/registry/registry.hpp"
#include "support/async_run.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvel::core::mcp;
using Clock = std::chrono::steady_clock;

// Wrapping the fixtures macro in std::string makes the + a concatenation. kEverything is built
// from this constant, so it must stay below it: initialization follows declaration order.
const std::string kNodeDir = std::string(QUORVEL_FIXTURES_DIR) + "/node";
const std::string kEverything = kNodeDir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
// Calls per run that are made but not recorded. With kTimed at 200, each run makes 220 calls and
// keeps the last 200; the SDK script is given the same two numbers.
constexpr int kWarm = 20;
constexpr int kTimed = 200;
constexpr int kPerServer = 16;

// The client and the registry are created on this runner's executor, so it is declared first. When
// main returns early, the reverse order of destruction then releases both of them before the
// runner.
std::unique_ptr<quorvel::test::AsyncRunner> g_rt;
client::McpClient::Ptr g_client;
std::unique_ptr<registry::McpRegistry> g_registry;
// Samples pile up here across the rounds, so the percentiles cover all runs together: echo
// latencies in microseconds, burst times in seconds.
std::vector<double> g_ours_us, g_sdk_us, g_alone_s, g_both_s;

types::McpServerConfig everything(std::string id) {
  return types::McpServerConfig{id, id, types::StdioTransport{}, "node", {kEverything, "stdio"}, {}, false,
                                std::nullopt};
}

// Calls run strictly one after another, so each sample is a single round trip without queueing.
// The name and arguments live in the coroutine frame and outlast every call that uses them.
asio::awaitable<std::vector<double>> ours_echo(client::McpClient::Ptr c) {
  std::vector<double> out;
  const std::string name = "echo";
  const transport::ToolArguments args{{"message", "hello"}};
  for (int i = 0; i < kWarm + kTimed; ++i) {
    // The clock starts before the operation is made, so building the request counts, and stops
    // once this coroutine has resumed with the answer.
    const auto t0 = Clock::now();
    auto op = c->call_tool(name, args);
    auto r = co_await std::move(op);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    // Checked before the warm-up test, so a failing warm-up call also ends the run instead of
    // going unnoticed.
    if (!r || r->isError) throw std::runtime_error("echo failed");
    if (i >= kWarm) out.push_back(us);
  }
  co_return out;
}

std::vector<double> sdk_echo() {
  std::string output;
  int st = quorvel::test::run_command(
      {"node", kNodeDir + "/sdk_stdio_echo.mjs", std::to_string(kWarm), std::to_string(kTimed)}, {}, &output);
  if (st != 0) throw std::runtime_error("SDK client run failed: " + output);
  // Whatever is printed ahead of the first brace is skipped. Output without a brace makes substr
  // throw, so it can't pass as an empty result.
  auto j = nlohmann::json::parse(output.substr(output.find('{')));
  std::vector<double> out;
  for (const auto& v : j.at("latencies_us")) out.push_back(v.get<double>());
  return out;
}

// The server name is taken by value because the coroutine keeps it beyond the call that created
// it. The registry is a bare pointer and must outlive the call.
asio::awaitable<registry::McpRegistry::Result<types::ToolCallResult>> one_call(registry::McpRegistry* reg,
                                                                               std::string server) {
  // The operation is made while the caller holds the registry (here: nobody else uses it)
  // and awaited without it, as the relay does.
  auto op = reg->call_tool(std::move(server), "trigger-long-running-operation", {{"duration", 0.2}, {"steps", 1}});
  auto r = co_await std::move(op);
  co_return r;
}

// Seconds until `count` calls spread over `servers` (round robin) have all answered.
double burst(const std::vector<std::string>& servers, int count) {
  std::vector<std::future<registry::McpRegistry::Result<types::ToolCallResult>>> calls;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    // With servers a and b and a count of 32, even indexes go to a and odd ones to b, 16 each. The
    // list must not be empty, since its size is the divisor.
    calls.push_back(asio::co_spawn(g_rt->context(), one_call(g_registry.get(), servers[i % servers.size()]),
                                   asio::use_future));
  }
  // Waiting in order is enough: the loop can't finish before the slowest call has, whichever
  // answers first.
  for (auto& f : calls) {
    auto r = f.get();
    if (!r || r->isError) throw std::runtime_error("long-running call failed");
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_OursEcho(benchmark::State& state) {
  for (auto _ : state) {
    auto v = g_rt->run(ours_echo(g_client), std::chrono::seconds(300));
    g_ours_us.insert(g_ours_us.end(), v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    // Only the recorded latencies are summed and turned from microseconds into seconds, so the
    // warm-up stays out of the reported time. 200 calls of 500 us report 0.1 s.
    state.SetIterationTime(sum / 1e6);
  }
}

void BM_SdkEcho(benchmark::State& state) {
  for (auto _ : state) {
    auto v = sdk_echo();
    g_sdk_us.insert(g_sdk_us.end(), v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    // Summing the latencies the script reports keeps the launch of its node process out of the
    // result.
    state.SetIterationTime(sum / 1e6);
  }
}

// Takes its own copy because it sorts. The index is p times the size, rounded down: 3 samples at
// 0.5 give index 1, the middle one. The clamp keeps p = 1 on the last element, and no samples give
// 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Turns the outcome into text for main: an empty string means started, anything else is the error
// to print.
asio::awaitable<std::string> start(registry::McpRegistry* reg, std::string id) {
  auto r = co_await reg->start_server(std::move(id));
  co_return r ? std::string() : r.error().display();
}

// Stops the servers in turn and drops each result, so an error returned for a doesn't keep b from
// being stopped.
asio::awaitable<void> stop_all(registry::McpRegistry* reg) {
  for (std::string id : {"a", "b"}) {
    auto op = reg->stop_server(id);
    (void)co_await std::move(op);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_rt = std::make_unique<quorvel::test::AsyncRunner>(2);
  // The echo client gets a connection of its own, apart from servers a and b, which are reached
  // through the registry.
  auto c = g_rt->run(client::McpClient::connect(g_rt->executor(), everything("echo")), std::chrono::seconds(120));
  if (!c) {
    std::fprintf(stderr, "server-everything did not start: %s\n", c.error().display().c_str());
    return 1;
  }
  g_client = *c;
  g_registry = std::make_unique<registry::McpRegistry>(g_rt->executor());
  for (const char* id : {"a", "b"}) {
    (void)g_registry->register_server(everything(id));
    if (auto e = g_rt->run(start(g_registry.get(), id), std::chrono::seconds(120)); !e.empty()) {
      std::fprintf(stderr, "server %s did not start: %s\n", id, e.c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  // Interleaved so that both sides see the same machine load.
  for (int round = 0; round < 3; ++round) {
    // One iteration per registration makes each round a separate run, and manual time is needed
    // for the value given to SetIterationTime to be used.
    benchmark::RegisterBenchmark("mcp_echo_200_calls/ours", BM_OursEcho)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("mcp_echo_200_calls/sdk_client", BM_SdkEcho)->Iterations(1)->UseManualTime();
  }
  for (int round = 0; round < 3; ++round) {
    // The two bursts run one after the other, never together, so each server is measured alone and
    // the slower one becomes the baseline.
    quorvel::bench::register_run("mcp_16_calls_one_server", &g_alone_s,
                                 [] { return std::max(burst({"a"}, kPerServer), burst({"b"}, kPerServer)); });
    quorvel::bench::register_run("mcp_32_calls_two_servers", &g_both_s, [] { return burst({"a", "b"}, 2 * kPerServer); });
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double ours50 = percentile(g_ours_us, 0.5), sdk50 = percentile(g_sdk_us, 0.5);
  const double ours99 = percentile(g_ours_us, 0.99), sdk99 = percentile(g_sdk_us, 0.99);
  std::printf("tools/call p50 ours/sdk: %.2fx (target <= 1.1x): ours %.0f us, sdk client %.0f us\n", ours50 / sdk50,
              ours50, sdk50);
  std::printf("tools/call p99 ours/sdk: %.2fx: ours %.0f us, sdk client %.0f us\n", ours99 / sdk99, ours99, sdk99);
  // The middle of the three rounds, so one disturbed round doesn't decide the ratio. 0.21 s alone
  // and 0.22 s together would print 1.05x.
  const double alone = percentile(g_alone_s, 0.5), both = percentile(g_both_s, 0.5);
  std::printf("32 calls over two servers / 16 calls to the slower server alone: %.2fx (target about 1.0x): "
              "%.0f ms vs %.0f ms\n",
              both / alone, 1000 * both, 1000 * alone);

  // Stopping and disconnecting are coroutines that need the runner, so they finish before anything
  // is reset, and the runner goes last.
  g_rt->run(stop_all(g_registry.get()), std::chrono::seconds(60));
  g_rt->run(g_client->disconnect(), std::chrono::seconds(60));
  g_client.reset();
  g_registry.reset();
  g_rt.reset();
  return 0;
}

#pragma once
// The relay on a loopback port for the benchmarks that call through it: its registry, an
// empty policy (every call asks), the bridge and an audit log in a folder of its own,
// four threads on one io_context, and a session token the benchmark's client holds.
#include "mcp/relay/relay.hpp"
#include "util/random.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::bench {

class RelayWorld {
 public:
  // `prepare` runs on the registry before the relay starts (servers it offers at once).
  explicit RelayWorld(
      const std::function<void(core::mcp::relay::SharedRegistry&, boost::asio::io_context&)>& prepare = {}) {
    namespace asio = boost::asio;
    using namespace quorvel::core;
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io.run(); });
    registry = std::make_shared<util::Locked<mcp::registry::McpRegistry>>(io.get_executor());
    auto rules = std::make_shared<util::Locked<policy::engine::PolicyEngine>>(
        std::vector<policy::types::PolicyRule>{}, policy::types::PolicyDecision::Ask);
    auto agents = std::make_shared<util::Locked<bridge::manager::AgentBridgeManager>>();
    // QUORVEL_BENCH_AUDIT_IN_MEMORY set: the log keeps its records in memory only, so that
    // a run beside one with the file shows what the file's appends cost a call.
    auto log = std::make_shared<util::Locked<audit::logger::AuditLogger>>(
        std::getenv("QUORVEL_BENCH_AUDIT_IN_MEMORY")
            ? audit::logger::AuditLogger(10000)
            : audit::logger::AuditLogger::load_from_file(10000, tmp.path() / "audit.log"));
    if (prepare) prepare(registry, io);
    relay.stage_times = stage_times;
    auto started = asio::co_spawn(io, relay.start(registry, bus.sender(), rules, agents, log), asio::use_future).get();
    port = *started;
    token = util::generate_session_token();
    auto put = [](std::shared_ptr<mcp::relay::TokenTable> t, std::string token) -> asio::awaitable<void> {
      auto op = t->lock();
      auto g = co_await std::move(op);
      (*g)[token] = mcp::relay::TokenEntry{"bench", mcp::relay::now_iso(), true};
    };
    asio::co_spawn(io, put(relay.session_tokens, token), asio::use_future).get();
  }
  RelayWorld(const RelayWorld&) = delete;
  RelayWorld& operator=(const RelayWorld&) = delete;
  ~RelayWorld() { stop(); }

  // The relay, then the threads; what a derived world holds on the io_context is closed
  // before (its destructor runs first).
  void stop() {
    if (threads_.empty()) return;
    relay.stop();
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  boost::asio::io_context io;
  test::TempDir tmp;
  core::events::EventBus bus;
  core::mcp::relay::SharedRegistry registry;
  core::mcp::relay::McpRelay relay{0};
  // Off until a benchmark switches it on around the calls it splits into stages.
  std::shared_ptr<core::mcp::relay::StageTimes> stage_times = std::make_shared<core::mcp::relay::StageTimes>();
  std::string token;
  std::uint16_t port = 0;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::bench

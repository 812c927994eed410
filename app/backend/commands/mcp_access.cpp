/*
 * Hands out the MCP registry handle and saves the registry's configurations, taking the state
 * lock, the registry lock and the state lock again in turn while one process-wide lock spans the
 * whole save.
 */
#include "commands/mcp_access.hpp"

#include "util/async_mutex.hpp"

namespace quorvel::app::commands {

namespace {

// One per process: every AppState of a process writes the same data directory.
core::util::AsyncMutex& persist_lock() {
  static core::util::AsyncMutex lock;
  return lock;
}

}  // namespace

boost::asio::awaitable<McpRegistryHandle> mcp_registry(AppState state) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  McpRegistryHandle registry = core->mcp_registry;
  core.unlock();
  co_return registry;
}

boost::asio::awaitable<core::util::Expected<void>> persist_mcp_to_disk(AppState state) {
  auto op = persist_lock().lock();
  auto persisting = co_await std::move(op);
  auto op2 = mcp_registry(state);
  auto registry = co_await std::move(op2);
  auto op3 = registry->lock();
  auto reg = co_await std::move(op3);
  // A copy of its own, so the registry can be released before the state is locked for the write.
  auto configs = reg->configs();
  reg.unlock();
  auto op4 = state.core->lock();
  auto core = co_await std::move(op4);
  auto written = core->persist_mcp_configs(configs);
  core.unlock();
  co_return written;
}

}  // namespace quorvel::app::commands

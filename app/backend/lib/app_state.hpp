#pragma once
// The managed state that every core-using command receives: one asynchronous FIFO mutex
// around the whole core supervisor, behind a shared pointer. Created once at start-up and
// kept for the life of the process. A body locks it, makes its core calls or copies the
// shared handle of the manager it needs, and releases it before waiting on anything else
// (lock order: AppState first, then one manager; never the other way round).
#include "app/supervisor.hpp"
#include "lib/locked.hpp"

#include <memory>

namespace quorvel::app {

struct AppState {
  std::shared_ptr<Locked<core::app::CoreSupervisor>> core;

  // Builds the supervisor, which loads every store from the data directory; the MCP
  // servers it starts later do their I/O on `executor`.
  static AppState create(boost::asio::any_io_executor executor) {
    return AppState{std::make_shared<Locked<core::app::CoreSupervisor>>(std::move(executor))};
  }
  static AppState create(boost::asio::any_io_executor executor, core::app::CoreSupervisor::Options options) {
    return AppState{std::make_shared<Locked<core::app::CoreSupervisor>>(std::move(executor), std::move(options))};
  }
};

}  // namespace quorvel::app

#pragma once
// What a command body receives besides its arguments.
#include "lib/app_state.hpp"
#include "lib/events.hpp"
#include "lib/windows.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace quorvel::app {

struct CommandContext {
  // The invoked command's name.
  std::string command;
  // Label of the calling window ("main", "mini-…").
  std::string window;
  // Page events; never null.
  std::shared_ptr<EventEmitter> events;
  // The core, behind its one mutex.
  AppState state;
  // The desktop shell's windows; null in a program without windows.
  std::shared_ptr<WindowHost> windows;
  // Where a local terminal session's reader, actor and bridge run; the task's own
  // executor when empty.
  boost::asio::any_io_executor terminals;
};

}  // namespace quorvel::app

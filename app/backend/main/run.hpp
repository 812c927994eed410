#pragma once
// The program's start-up and its life on the GTK main loop.
//
// In order: logging; the single-instance application (a second launch hands over to
// the running one, which shows or re-creates "main", and exits); the core and AppState;
// the command registry on a thread pool; the application context on its own thread
// with an 8 MiB stack (a failure there ends the process with status 101); then the
// main loop. The configured windows are created when the loop is ready, then the menu
// is installed. Quit, or the last window closing, stops the sessions and the servers in
// order and ends the process.
#include "config/app_config.hpp"
#include "lib/registry.hpp"

#include <functional>
#include <optional>
#include <string>

namespace quorvel::app::shell {

class Shell;

struct RunOptions {
  // Where log lines go (standard output in the shipped program).
  bool log_to_stderr = false;
  // Builds the application context; the embedded table when unset. May throw.
  std::function<core::util::Expected<config::AppContext>()> build_context;
  // Registers commands besides the shipped ones (test programs only).
  std::function<void(Registry&)> extra_commands;
  // Runs on the main thread once the configured windows and the menu exist.
  std::function<void(Shell&)> on_ready;
};

// Returns the process's exit status (it calls _exit(101) itself when the context fails).
int run(int argc, char** argv, RunOptions options = {});

}  // namespace quorvel::app::shell

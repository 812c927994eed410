#pragma once
// A child process spoken to in lines over its stdin and stdout, for tests against real
// stdio peers (MCP servers from npm). The child runs in its own process group with only
// descriptors 0-2 open (stderr goes to a file, if given); the destructor kills the group
// and reaps the child unless it has ended already. Not thread-safe.
#include "support/run_as.hpp"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

class LineChild {
 public:
  // A value adds or replaces the variable in this process's environment; none removes it.
  using Env = std::map<std::string, std::optional<std::string>>;

  // argv[0] is looked up in PATH; `user`, when given, is whom the child runs as. Throws
  // std::runtime_error when the child cannot be started.
  LineChild(std::vector<std::string> argv, Env env = {}, std::string stderr_path = "/dev/null",
            std::optional<Unprivileged> user = std::nullopt);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // Writes `line` and a line feed; false when the child's stdin is closed.
  bool send_line(const std::string& line);
  // Writes `bytes` as they are; false when the child's stdin is closed.
  bool send(std::string_view bytes);
  // The next line without its line feed, or nothing when the child closed stdout or the
  // time ran out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // End of input for the child, which may then finish by itself.
  void close_stdin();
  // Waits for the child to end; false when it still runs after `limit`.
  bool wait_exit(std::chrono::milliseconds limit);
  // The exit code once wait_exit saw the end (128 + signal number for a signal).
  std::optional<int> exit_code() const { return exit_code_; }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace quorvel::test

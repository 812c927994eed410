#pragma once
// A child process spoken to in lines over its stdin and stdout, for tests against real
// stdio peers (MCP servers from npm). The child runs in its own process group with only
// descriptors 0-2 open (stderr goes to a file, if given); the destructor kills the group
// and reaps the child. Not thread-safe.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

class LineChild {
 public:
  // argv[0] is looked up in PATH. `env` entries are added to (or replace) this process's
  // environment. Throws std::runtime_error when the child cannot be started.
  LineChild(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
            std::string stderr_path = "/dev/null");
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // Writes `line` and a line feed; false when the child's stdin is closed.
  bool send_line(const std::string& line);
  // The next line without its line feed, or nothing when the child closed stdout or the
  // time ran out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace quorvel::test

/*
 * Makes one chosen pipe operation fail, and counts this process's descriptors and children through
 * /proc so a test can compare the numbers before and after. The hook and the object that made it
 * share one State: the hook counts and records, and failed() reads the record under the same
 * mutex.
 */
#include "support/failing_pipes.hpp"

#include "support/process_probe.hpp"

#include <boost/asio/error.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>

namespace quorvel::test {

using core::mcp::transport::StdioPipe;

// Held by shared_ptr from the hook as well, so a hook that outlives its FailNthPipeOp still has a
// counter to use.
struct FailNthPipeOp::State {
  int fail_at;
  std::atomic<int> count{0};
  std::mutex m;
  std::optional<StdioPipe> failed;
};

FailNthPipeOp::FailNthPipeOp(int fail_at) : st_(std::make_shared<State>()) { st_->fail_at = fail_at; }

std::function<boost::system::error_code(StdioPipe)> FailNthPipeOp::hook() const {
  return [st = st_](StdioPipe pipe) -> boost::system::error_code {
    // fetch_add returns the count before adding, so with fail_at 2 the third operation fails and
    // the fourth succeeds again.
    if (st->count.fetch_add(1) != st->fail_at) return {};
    std::lock_guard lk(st->m);
    st->failed = pipe;
    // What a vanished peer gives: a broken pipe on a write, a reset on a read.
    return pipe == StdioPipe::Stdin ? boost::asio::error::broken_pipe : boost::asio::error::connection_reset;
  };
}

std::optional<StdioPipe> FailNthPipeOp::failed() const {
  std::lock_guard lk(st_->m);
  return st_->failed;
}

const char* pipe_name(StdioPipe pipe) {
  switch (pipe) {
    case StdioPipe::Stdin: return "stdin";
    case StdioPipe::Stdout: return "stdout";
    case StdioPipe::Stderr: return "stderr";
  }
  return "?";
}

int open_descriptor_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own descriptor
}

int child_process_count() {
  const std::string self = std::to_string(::getpid());
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc(e.path() / "stat");
    // pid (comm) state ppid ...: comm may hold spaces and parentheses, so read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // From "42 (a) b) S 17 ..." this reads " S 17 ...", which gives state S and parent 17.
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++n;
  }
  return n;
}

}  // namespace quorvel::test

#pragma once
// A child process started without a shell, with its three standard streams as pipes.
//
// - A bare program name is looked up in the PATH of the child's own (merged)
//   environment, not the caller's (glibc's execvpe searches the caller's).
// - The child gets exactly stdin/stdout/stderr; every other descriptor is closed,
//   signal dispositions and the signal mask are reset, and it leads its own process
//   group so a kill reaches the programs it starts (npx, shells). With a controlling
//   terminal it leads its own session instead (a shell in a PTY).
// - Waiting uses a pidfd, so a wait can have a time limit without SIGCHLD handling.
// - Dropping the handle of a child that has not been reaped kills its process group
//   and reaps it: no child outlives its owner, and none is left a zombie.
//
// Thread-safety: one ChildProcess is used by one task at a time; the pipe ends taken
// out of it are independent objects.
#include "util/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::util {

struct SpawnOptions {
  std::string program;
  std::vector<std::string> args;  // without argv[0]
  // Added to the inherited environment; an entry replaces an inherited one of the same name.
  std::map<std::string, std::string> env;
  // Standard input from /dev/null instead of a pipe (take_stdin() is then closed).
  bool stdin_null = false;
  // Start in this directory; empty: the caller's.
  std::string working_dir;
  // The slave side of a pseudo-terminal, by path (ptsname). When set, the child leads
  // a new session with this terminal as its controlling terminal and as all three
  // standard streams, and there are no pipes (take_stdin() etc. give closed ones).
  std::string controlling_tty;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited normally
  std::optional<int> signal;  // set when a signal ended it
};

// Where `name` resolves in the given PATH value (entries separated by ':', an empty
// entry meaning the current directory); a name containing '/' is returned unchanged.
// Error: the errno of the failed lookup (ENOENT when nothing was found, EACCES when
// only non-executable matches exist).
Expected<std::string, int> find_program(std::string_view name, std::string_view path_value);

// Gives SIGCHLD its default disposition: ignored (as whoever started the program may have
// left it), the kernel reaps every child itself and no wait for one can succeed. For the
// start of a program, before it starts threads or children.
void reset_child_exit_signal();

class ChildProcess {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Error text: the operating system's message after the failed call's name
  // ("execve: Exec format error", "chdir: Not a directory"); a program that is not found is the lookup's
  // message alone ("No such file or directory").
  static Expected<ChildProcess, std::string> spawn(boost::asio::any_io_executor ex, SpawnOptions options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // The pipe ends; each can be taken once (later calls return a closed descriptor).
  boost::asio::posix::stream_descriptor take_stdin();
  boost::asio::posix::stream_descriptor take_stdout();
  boost::asio::posix::stream_descriptor take_stderr();

  // Waits for the exit for at most `limit`; none when the limit passed first, the wait
  // failed (see wait_error) or it was cancelled. It ends neither before the exit nor
  // before the limit, whatever wakes it meanwhile. After a successful wait the child is reaped. The
  // process object must stay alive (and unmoved) until the wait completes.
  boost::asio::awaitable<std::optional<ExitStatus>> wait_for(Duration limit);

  // The exit status if the child has ended (reaps it), without waiting.
  std::optional<ExitStatus> try_wait();

  // The system's description of a failed wait: the child was reaped elsewhere (SIGCHLD
  // ignored, a wait for any child somewhere else). Its id may belong to another process
  // by now, so from then on the child is neither waited for nor signalled, nor its group.
  std::optional<std::string> wait_error() const;

  // SIGKILL to the child's process group, only while the child is still ours to reap;
  // errors are ignored.
  void kill();

  // Kills if needed and waits until the child is reaped (blocking, briefly); after a
  // failed wait only gives the (empty) status.
  ExitStatus kill_and_reap();

 private:
  ChildProcess() = default;
  void reset() noexcept;

  boost::asio::any_io_executor ex_;
  pid_t pid_ = -1;
  bool reaped_ = true;
  int wait_errno_ = 0;  // set once a wait failed
  ExitStatus status_{};
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  std::optional<boost::asio::posix::stream_descriptor> stdin_, stdout_, stderr_;
};

}  // namespace quorvel::core::util

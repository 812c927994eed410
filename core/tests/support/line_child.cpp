/*
 * Starts a program with two pipes as its stdin and stdout and exchanges lines with it. The
 * constructor prepares environment, arguments and the stderr file, then forks; afterwards send()
 * writes to one pipe while read_line() collects from the other into buffer_. wait_exit() and the
 * destructor share reaped_, so a child already waited for is not waited for again.
 */
#include "support/line_child.hpp"

#include "support/exec_args.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quorvel::test {

LineChild::LineChild(std::vector<std::string> argv, Env env, std::string stderr_path,
                     std::optional<Unprivileged> user) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is prepared before fork.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  ExecArgs envp(std::move(env_strings));
  ExecArgs args(std::move(argv));
  // Opened before the child changes user, so the file needs to be writable by this process only.
  // If opening fails, the child keeps the stderr it inherited.
  int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Parent and child both set the group, so it exists whichever of them runs first, and the
    // destructor's kill on -pid_ finds it.
    setpgid(0, 0);
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    if (err >= 0) dup2(err, 2);
    // Runs after the dup2 calls, which need the higher descriptors. It also closes the child's
    // copy of its own stdin's write end, which would otherwise hold back end of input.
    close_range(3, ~0U, 0);
    // Groups go first and the user last, because a process that has given up root may no longer
    // change its groups.
    if (user && (setgroups(0, nullptr) != 0 || setresgid(user->gid, user->gid, user->gid) != 0 ||
                 setresuid(user->uid, user->uid, user->uid) != 0)) {
      _exit(126);
    }
    execvpe(args.data()[0], args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  // With the child's write end still open here, reading out_ would never reach end of file.
  close(to_child[0]);
  close(from_child[1]);
  if (err >= 0) close(err);
  in_ = to_child[1];
  out_ = from_child[0];
  // Holds for the whole process from here on: writing to a child that has gone then returns an
  // error, which send() reports as false, instead of ending the test program.
  signal(SIGPIPE, SIG_IGN);
}

LineChild::~LineChild() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ <= 0) return;
  // The group too: what the child started may outlive it.
  kill(-pid_, SIGKILL);
  int status;
  while (!reaped_ && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void LineChild::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool LineChild::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no child left to wait for; it counts as ended, but exit_code_ stays
    // empty.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      // A child killed by signal 9 gives 128 + 9 = 137.
      if (r == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() > deadline) {
      return false;
    } else {
      usleep(5000);
    }
  }
  return true;
}

bool LineChild::send_line(const std::string& line) { return send(line + "\n"); }

bool LineChild::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> LineChild::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line that has already arrived is
    // returned even with a zero timeout. A partial line stays in buffer_ for the next call.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace quorvel::test

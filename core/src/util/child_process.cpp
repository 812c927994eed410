#include "util/child_process.hpp"

#include "util/file.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::core::util {
namespace {

namespace asio = boost::asio;

bool make_pipe(FileDescriptor& r, FileDescriptor& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = FileDescriptor(p[0]);
  w = FileDescriptor(p[1]);
  return true;
}

ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// The inherited environment with the overlay applied, as "NAME=value" entries.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overlay,
                                            std::optional<std::string>& path_out) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (overlay.count(name)) continue;
    if (name == "PATH" && eq != std::string_view::npos) path_out = std::string(entry.substr(eq + 1));
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : overlay) {
    if (k == "PATH") path_out = v;
    out.push_back(k + "=" + v);
  }
  return out;
}

}  // namespace

Expected<std::string, int> find_program(std::string_view name, std::string_view path_value) {
  if (name.empty()) return unexpected(ENOENT);
  if (name.find('/') != std::string_view::npos) return std::string(name);
  int err = ENOENT;
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t colon = path_value.find(':', start);
    if (colon == std::string_view::npos) colon = path_value.size();
    std::string dir(path_value.substr(start, colon - start));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    start = colon + 1;
  }
  return unexpected(err);
}

Expected<ChildProcess, std::string> ChildProcess::spawn(asio::any_io_executor ex, SpawnOptions options) {
  std::optional<std::string> path;
  std::vector<std::string> env = merged_environment(options.env, path);
  // Without PATH, the same default the C library's exec*p functions use.
  auto resolved = find_program(options.program, path ? *path : std::string("/bin:/usr/bin"));
  if (!resolved) return unexpected(os_error_text(resolved.error()));

  const bool tty = !options.controlling_tty.empty();
  FileDescriptor in_r, in_w, out_r, out_w, err_r, err_w;
  if (!tty && ((!options.stdin_null && !make_pipe(in_r, in_w)) || !make_pipe(out_r, out_w) ||
               !make_pipe(err_r, err_w))) {
    return unexpected(os_call_error("pipe2", errno));
  }

  std::vector<char*> argv;
  argv.push_back(options.program.data());
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (tty) {
    // setsid runs before the file actions, so opening the terminal (without
    // O_NOCTTY) makes it the new session's controlling terminal.
    posix_spawn_file_actions_addopen(&fa, 0, options.controlling_tty.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    if (options.stdin_null) {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.working_dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (tty) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(os_call_error("posix_spawn", rc));

  ChildProcess child;
  child.ex_ = ex;
  child.pid_ = pid;
  child.reaped_ = false;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    child.kill_and_reap();
    return unexpected(os_call_error("pidfd_open", e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  child.pidfd_.emplace(ex, pidfd);
  if (!tty) {
    if (!options.stdin_null) child.stdin_.emplace(ex, in_w.release());
    child.stdout_.emplace(ex, out_r.release());
    child.stderr_.emplace(ex, err_r.release());
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (!reaped_ && pid_ > 0) kill_and_reap();
    ex_ = other.ex_;
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    wait_errno_ = std::exchange(other.wait_errno_, 0);
    status_ = other.status_;
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    other.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) kill_and_reap();
}

void ChildProcess::reset() noexcept {
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

namespace {
asio::posix::stream_descriptor take(std::optional<asio::posix::stream_descriptor>& d,
                                    const asio::any_io_executor& ex) {
  if (d) {
    asio::posix::stream_descriptor out = std::move(*d);
    d.reset();
    return out;
  }
  // Already taken: a closed descriptor on the same executor.
  return asio::posix::stream_descriptor(ex);
}
}  // namespace

asio::posix::stream_descriptor ChildProcess::take_stdin() { return take(stdin_, ex_); }
asio::posix::stream_descriptor ChildProcess::take_stdout() { return take(stdout_, ex_); }
asio::posix::stream_descriptor ChildProcess::take_stderr() { return take(stderr_, ex_); }

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (reaped_) return status_;
  if (pid_ <= 0 || wait_errno_ != 0) return std::nullopt;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    status_ = decode(st);
    return status_;
  }
  if (r < 0) wait_errno_ = errno;
  return std::nullopt;
}

std::optional<std::string> ChildProcess::wait_error() const {
  if (wait_errno_ == 0) return std::nullopt;
  return os_error_text(wait_errno_);
}

asio::awaitable<std::optional<ExitStatus>> ChildProcess::wait_for(Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (auto s = try_wait()) co_return s;
  if (wait_errno_ != 0) co_return std::nullopt;
  asio::steady_timer timer(pidfd_->get_executor());
  timer.expires_after(limit);
  auto ready = pidfd_->async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto either = std::move(ready) || std::move(expired);
  co_await std::move(either);
  co_return try_wait();
}

void ChildProcess::kill() {
  if (reaped_ || pid_ <= 0 || wait_errno_ != 0) return;
  // Only while the group leader is ours to reap (running, or a zombie) can its id not
  // have been reused; a child reaped elsewhere is left alone, and its group with it.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    wait_errno_ = errno;
    return;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

ExitStatus ChildProcess::kill_and_reap() {
  if (reaped_ || pid_ <= 0 || wait_errno_ != 0) return status_;
  kill();
  if (wait_errno_ != 0) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    wait_errno_ = errno;
    return status_;
  }
  reaped_ = true;
  status_ = decode(st);
  return status_;
}

}  // namespace quorvel::core::util

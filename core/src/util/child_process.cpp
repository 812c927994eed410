#include "util/child_process.hpp"

#include "util/file.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <pthread.h>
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

// What the child does between the clone and the exec, prepared by the parent: the child
// shares the parent's memory (vfork) and may only make system calls.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* tty = nullptr;          // controlling terminal, or none
  const char* working_dir = nullptr;  // or none
  int stdin_fd = -1;                  // -1: /dev/null (without a terminal)
  int stdout_fd = -1;
  int stderr_fd = -1;
  int error = 0;  // the child's errno when it could not exec, written before it exits
  const char* failed_call = nullptr;  // and the call that failed
};

struct Started {
  pid_t pid;
  int pidfd;
};

// The kernel's own sigaction record, for resetting dispositions without the C library.
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

#define QUORVEL_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

QUORVEL_CHILD_CODE int child_failed(ChildSetup* s, const char* call) {
  s->error = errno;
  s->failed_call = call;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// Raw system calls only: no allocation, no lock, no sanitizer interceptor between the
// clone and the exec. A descriptor below 3 is first moved out of the way of the dup3s.
QUORVEL_CHILD_CODE int child_main(void* arg) {
  auto* s = static_cast<ChildSetup*>(arg);
  long r = 0;
  KernelSigaction dfl{};  // SIG_DFL, no flags, empty mask
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  int fds[3] = {s->stdin_fd, s->stdout_fd, s->stderr_fd};
  if (s->tty != nullptr) {
    if (::syscall(SYS_setsid) < 0) return child_failed(s, "setsid");
    // Opened without O_NOCTTY by the session leader: it becomes the controlling terminal.
    r = ::syscall(SYS_openat, AT_FDCWD, s->tty, O_RDWR | O_CLOEXEC);
    if (r < 0) return child_failed(s, "open");
    fds[0] = fds[1] = fds[2] = static_cast<int>(r);
  } else {
    if (::syscall(SYS_setpgid, 0, 0) < 0) return child_failed(s, "setpgid");
    if (fds[0] < 0) {
      r = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
      if (r < 0) return child_failed(s, "open");
      fds[0] = static_cast<int>(r);
    }
  }
  for (int& fd : fds) {
    if (fd >= 3) continue;
    r = ::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
    if (r < 0) return child_failed(s, "fcntl");
    fd = static_cast<int>(r);
  }
  for (int i = 0; i < 3; ++i) {
    if (::syscall(SYS_dup3, fds[i], i, 0) < 0) return child_failed(s, "dup3");
  }
  // Every other descriptor closes at the exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) < 0) return child_failed(s, "close_range");
  if (s->working_dir != nullptr && ::syscall(SYS_chdir, s->working_dir) < 0) return child_failed(s, "chdir");
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, s->path, s->argv, s->envp);
  return child_failed(s, "execve");
}

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's own clone: ThreadSanitizer's stand-in for it runs its fork bookkeeping
// in the child, which in a child that shares our memory resets the parent's own state.
CloneFn libc_clone() {
  static const CloneFn fn = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* sym = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    return sym != nullptr ? reinterpret_cast<CloneFn>(sym) : static_cast<CloneFn>(&::clone);
  }();
  return fn;
}

// Starts the child with its pidfd taken in the same call: a pidfd opened afterwards could
// miss a child that the kernel already reaped (SIGCHLD ignored) or name a reused id.
Expected<Started, std::string> start_child(ChildSetup& setup) {
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return unexpected(os_call_error("mmap", errno));
  // No handler of ours may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  const pid_t pid = libc_clone()(child_main, static_cast<char*>(stack) + kStack,
                                 CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &setup, &pidfd);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return unexpected(os_call_error("clone", clone_errno));
  if (setup.error != 0) {
    // It has exited; reap it unless the kernel already did.
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return unexpected(os_call_error(setup.failed_call, setup.error));
  }
  return Started{pid, pidfd};
}

}  // namespace

void reset_child_exit_signal() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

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

  ChildSetup setup;
  setup.path = resolved->c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.tty = tty ? options.controlling_tty.c_str() : nullptr;
  setup.working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  if (!tty) {
    setup.stdin_fd = options.stdin_null ? -1 : in_r.get();
    setup.stdout_fd = out_w.get();
    setup.stderr_fd = err_w.get();
  }
  auto started = start_child(setup);
  if (!started) return unexpected(started.error());

  ChildProcess child;
  child.ex_ = ex;
  child.pid_ = started->pid;
  child.reaped_ = false;
  child.pidfd_.emplace(ex, started->pidfd);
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

namespace {

// Queues the reactor's wait for the pidfd, then looks at its level: the reactor reports
// edges, so an exit that came before the wait was queued would never complete it.
template <class Token>
auto async_wait_exit(asio::posix::stream_descriptor& pidfd, Token&& token) {
  auto initiation = [](auto handler, asio::posix::stream_descriptor* fd) {
    fd->async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
    pollfd p{fd->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      boost::system::error_code ignored;
      fd->cancel(ignored);
    }
  };
  return asio::async_initiate<Token, void(boost::system::error_code)>(initiation, token, &pidfd);
}

}  // namespace

asio::awaitable<std::optional<ExitStatus>> ChildProcess::wait_for(Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto deadline = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  asio::steady_timer timer(pidfd_->get_executor());
  // A wake is only a hint: a descriptor closed while a starting child still held a copy
  // stays in the reactor's set, and its events reach whatever wait took its place.
  for (;;) {
    if (auto s = try_wait()) co_return s;
    if (wait_errno_ != 0 || Clock::now() >= deadline) co_return std::nullopt;
    timer.expires_at(deadline);
    auto ready = async_wait_exit(*pidfd_, asio::as_tuple(asio::use_awaitable));
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto either = std::move(ready) || std::move(expired);
    co_await std::move(either);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return try_wait();
  }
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

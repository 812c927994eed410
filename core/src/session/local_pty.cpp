#include "session/local_pty.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "util/detached.hpp"
#include "util/home.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvel::core::session {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto& pty_logger() { return util::log::Logger::get("quorvel_core::session::local_pty"); }

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::path(path), ec);
}

std::string os_text(int err) { return std::strerror(err); }

uint16_t clamp_size(uint32_t v) { return static_cast<uint16_t>(std::clamp<uint32_t>(v, 1, 65535)); }

using Clock = std::chrono::steady_clock;

// After the grace, SIGKILL goes to whatever is left of the session, again for what
// appeared meanwhile, each round waiting at most this long.
constexpr int kKillRounds = 5;
constexpr std::chrono::seconds kKillWait{1};

// A process of the shell's session, held by a pidfd: signals and waits reach that
// process even if its id is reused meanwhile.
struct Member {
  explicit Member(int fd) : fd(fd) {}
  Member(Member&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Member& operator=(Member&&) = delete;
  ~Member() {
    if (fd >= 0) ::close(fd);
  }
  void signal(int sig) const { (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }
  int fd;
};

// The session id of a live process (not a zombie), or -1.
pid_t live_session_of(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session ...": the name may hold anything, even ')'.
  const char* tail = std::strrchr(buf, ')');
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  if (!tail || std::sscanf(tail + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) return -1;
  if (state == 'Z' || state == 'X' || state == 'x') return -1;
  return session;
}

// Every live process of session `sid`. Only while its leader (the shell) is ours to
// reap can the id not have been reused, so the caller holds the shell unreaped.
std::vector<Member> session_members(pid_t sid) {
  std::vector<Member> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || live_session_of(static_cast<pid_t>(pid)) != sid) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) continue;  // gone already
    Member m(fd);
    // Opened after the check: still the same process only if it is still in the session.
    if (live_session_of(static_cast<pid_t>(pid)) == sid) out.push_back(std::move(m));
  }
  ::closedir(d);
  return out;
}

// Waits until each member has ended (a pidfd becomes readable then), at most until `deadline`.
asio::awaitable<void> wait_ended(std::vector<Member> members, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (auto& m : members) {
    const auto now = Clock::now();
    if (now >= deadline) co_return;
    asio::posix::stream_descriptor d(ex, std::exchange(m.fd, -1));
    asio::steady_timer timer(ex, deadline - now);
    auto ended = d.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto either = std::move(ended) || std::move(expired);
    co_await std::move(either);
  }
}

// Ends everything the session runs, as a terminal's hang-up does and then some: SIGHUP
// (and SIGCONT, so stopped jobs see it) to every process of the session, then SIGKILL
// to whatever is still there after `grace`. Returns how many were left after that.
asio::awaitable<std::size_t> end_session(pid_t sid, std::chrono::milliseconds grace) {
  auto members = session_members(sid);
  for (const auto& m : members) {
    m.signal(SIGHUP);
    m.signal(SIGCONT);
  }
  const auto until = Clock::now() + grace;
  while (!members.empty() && Clock::now() < until) {
    auto waiting = wait_ended(std::move(members), until);
    co_await std::move(waiting);
    members = session_members(sid);
  }
  for (int round = 0; round < kKillRounds && !members.empty(); ++round) {
    for (const auto& m : members) m.signal(SIGKILL);
    auto waiting = wait_ended(std::move(members), Clock::now() + kKillWait);
    co_await std::move(waiting);
    members = session_members(sid);
  }
  co_return members.size();
}

}  // namespace

std::string detect_default_shell() {
  if (const char* s = std::getenv("SHELL")) {
    std::string shell(s);
    if (!shell.empty() && util::is_valid_utf8(shell) && exists(shell)) return shell;
  }
  for (const char* candidate : {"/bin/zsh", "/bin/bash"}) {
    if (exists(candidate)) return candidate;
  }
  return "/bin/sh";
}

LocalShellConfig LocalShellConfig::from_detection(std::string shell_path, std::string working_dir, uint16_t cols,
                                                  uint16_t rows) {
  LocalShellConfig c;
  std::string stem = fs::path(shell_path).stem().string();
  if (!util::is_valid_utf8(stem)) stem.clear();
  // ASCII lower-casing is enough: only ASCII stems are recognised.
  stem = util::to_lower_ascii(stem);
  if (stem == "bash") {
    c.env["PROMPT_COMMAND"] = std::string(kBashCwdHook);
  } else if (stem == "pwsh" || stem == "powershell") {
    c.args = {"-NoLogo", "-NoExit", "-Command", std::string(kPowerShellCwdHook)};
  }
  c.shell_path = std::move(shell_path);
  c.working_dir = std::move(working_dir);
  c.cols = cols;
  c.rows = rows;
  return c;
}

std::vector<std::string> shell_arguments(const LocalShellConfig& config) {
  std::vector<std::string> args;
  const std::string name = fs::path(config.shell_path).filename().string();
  if (name == "sh" || name == "bash" || name == "zsh") args.emplace_back("-l");
  args.insert(args.end(), config.args.begin(), config.args.end());
  return args;
}

// The reading side: the master's second handle on its own strand, so closing it from
// the transport cannot race the pending read.
struct LocalPtyTransport::Reader {
  explicit Reader(asio::any_io_executor ex, int fd) : strand(asio::make_strand(ex)), fd(strand, fd) {}
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor fd;
};

namespace {

asio::awaitable<void> read_pty(std::shared_ptr<LocalPtyTransport::Reader> reader,
                               util::Sender<LocalPtyTransport::Chunk> tx) {
  // The top-up reads below take only what is there; the wait for more stays asynchronous.
  boost::system::error_code nb;
  reader->fd.non_blocking(true, nb);
  // Read into one buffer and send a chunk of just what came: a PTY gives a few KiB a
  // read, and a fresh 64 KiB chunk a read cost more to clear than the bytes did to copy.
  std::vector<std::uint8_t> buffer(flow::kPtyChunkBytes);
  for (;;) {
    auto [ec, n] = co_await reader->fd.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // EIO: every slave handle is closed (the shell and its children are gone).
    if (ec || n == 0) break;
    while (!nb && n < buffer.size()) {
      boost::system::error_code more;
      const std::size_t m = reader->fd.read_some(asio::buffer(buffer.data() + n, buffer.size() - n), more);
      if (more || m == 0) break;  // nothing more now (or the end, which the next wait reports)
      n += m;
    }
    LocalPtyTransport::Chunk chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    auto sent = co_await tx.send(std::move(chunk));
    if (!sent) break;
  }
  boost::system::error_code ignored;
  reader->fd.close(ignored);
}

void close_reader(std::shared_ptr<LocalPtyTransport::Reader> reader) {
  boost::system::error_code ignored;
  reader->fd.close(ignored);
}

}  // namespace

util::Expected<LocalPtyTransport> LocalPtyTransport::spawn(asio::any_io_executor ex, LocalShellConfig config,
                                                           LocalPtyOptions options) {
  if (!exists(config.shell_path)) {
    return util::unexpected(
        fmt::format("셸을 찾을 수 없습니다: {}\n\n기본 셸이 설치되어 있는지 확인하세요.", config.shell_path));
  }
  int master = -1;
  int slave = -1;
  char slave_name[256] = {};
  struct winsize ws {};
  ws.ws_col = config.cols;
  ws.ws_row = config.rows;
  if (::openpty(&master, &slave, slave_name, nullptr, &ws) != 0) {
    return util::unexpected(fmt::format("PTY 생성 실패: {}", os_text(errno)));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);

  std::string cwd;
  if (exists(config.working_dir)) {
    cwd = config.working_dir;
  } else if (auto home = util::home_dir(); home && exists(home->string())) {
    cwd = home->string();
  } else {
    cwd = ".";
  }

  util::SpawnOptions so;
  so.program = config.shell_path;
  so.args = shell_arguments(config);
  so.env["TERM"] = "xterm-256color";
  so.env["COLORTERM"] = "truecolor";
  for (auto& [k, v] : config.env) so.env[k] = v;
  so.working_dir = cwd;
  so.controlling_tty = slave_name;
  auto child = util::ChildProcess::spawn(ex, std::move(so));
  // The slave side stays with the shell only, so the reader sees the end of the
  // stream once the shell and its children are gone.
  ::close(slave);
  if (!child) {
    ::close(master);
    return util::unexpected(fmt::format("셸 프로세스 spawn 실패: {}", child.error()));
  }

  LocalPtyTransport t;
  t.options_ = options;
  t.child_.emplace(std::move(*child));
  const int write_fd = ::fcntl(master, F_DUPFD_CLOEXEC, 3);
  if (write_fd < 0) {
    ::close(master);
    return util::unexpected(fmt::format("PTY writer 획득 실패: {}", os_text(errno)));
  }
  t.writer_ = std::make_unique<asio::posix::stream_descriptor>(ex, write_fd);
  try {
    t.reader_ = std::make_shared<Reader>(ex, master);
  } catch (const std::exception& e) {
    ::close(master);
    return util::unexpected(fmt::format("PTY reader 획득 실패: {}", e.what()));
  }
  auto [tx, rx] = util::make_channel<Chunk>(ex, flow::kPtyQueueChunks);
  t.output_ = std::move(rx);
  util::spawn_detached(t.reader_->strand, read_pty(t.reader_, std::move(tx)), "local PTY reader");
  pty_logger().debug("로컬 셸 시작", {{"shell", config.shell_path}, {"pid", t.child_->pid()}});
  return t;
}

LocalPtyTransport::LocalPtyTransport(LocalPtyTransport&&) noexcept = default;

LocalPtyTransport& LocalPtyTransport::operator=(LocalPtyTransport&& other) noexcept {
  if (this != &other) {
    stop_reader();
    child_ = std::move(other.child_);
    writer_ = std::move(other.writer_);
    reader_ = std::move(other.reader_);
    output_ = std::move(other.output_);
    options_ = other.options_;
  }
  return *this;
}

LocalPtyTransport::~LocalPtyTransport() {
  stop_reader();
  // ChildProcess kills and reaps a child that is still unreaped.
}

void LocalPtyTransport::stop_reader() {
  if (!reader_) return;
  auto r = std::move(reader_);
  auto strand = r->strand;
  asio::post(strand, [r = std::move(r)]() mutable { close_reader(std::move(r)); });
}

asio::awaitable<util::Expected<void>> LocalPtyTransport::write(std::vector<std::uint8_t> data) {
  if (!writer_ || !writer_->is_open()) co_return util::unexpected(std::string("PTY closed"));
  auto [ec, n] = co_await asio::async_write(*writer_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return util::unexpected(ec.message());
  co_return util::Expected<void>{};
}

util::Expected<void> LocalPtyTransport::resize(uint32_t cols, uint32_t rows) {
  if (!writer_ || !writer_->is_open()) return util::unexpected(std::string("PTY resize 실패: PTY closed"));
  struct winsize ws {};
  ws.ws_col = clamp_size(cols);
  ws.ws_row = clamp_size(rows);
  if (::ioctl(writer_->native_handle(), TIOCSWINSZ, &ws) != 0) {
    return util::unexpected(fmt::format("PTY resize 실패: {}", os_text(errno)));
  }
  return {};
}

asio::awaitable<util::Expected<int32_t>> LocalPtyTransport::exit_status() {
  if (!child_) co_return util::unexpected(std::string("child wait 실패: no child process"));
  auto status = co_await child_->wait_for(options_.exit_wait);
  if (!status) {
    pty_logger().warn("출력이 끝난 셸이 종료되지 않아 강제 종료", {{"pid", child_->pid()}});
    child_->kill_and_reap();
    co_return int32_t{0};
  }
  if (status->code) co_return static_cast<int32_t>(*status->code);
  if (status->signal) co_return static_cast<int32_t>(128 + *status->signal);
  co_return util::unexpected(std::string("child wait 실패: unknown exit status"));
}

util::Expected<void> LocalPtyTransport::kill() {
  stop_reader();
  if (child_) child_->kill();
  return {};
}

asio::awaitable<void> LocalPtyTransport::close() {
  // The master's handles go first: the input still queued in the terminal goes with
  // them, and what the session's programs write no longer waits for a reader.
  stop_reader();
  if (writer_) {
    boost::system::error_code ignored;
    writer_->close(ignored);
  }
  // The shell unreaped (a zombie at worst) keeps its id, the session's, from reuse.
  if (child_ && !child_->reaped() && !child_->wait_error()) {
    const pid_t sid = child_->pid();
    auto ending = end_session(sid, options_.close_grace);
    const std::size_t left = co_await std::move(ending);
    if (left > 0) pty_logger().warn("세션 종료 후에도 남은 프로세스", {{"pid", sid}, {"count", left}});
  }
  if (child_ && !child_->reaped()) {
    auto s = co_await child_->wait_for(std::chrono::seconds(2));
    if (!s) child_->kill_and_reap();
  }
}

}  // namespace quorvel::core::session

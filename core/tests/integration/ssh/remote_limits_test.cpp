// The limits of remote commands and of the login against the loopback sshd: a server
// whose `find` prints without end or never answers (shims first on its PATH), and a
// login whose packets stop after the key exchange.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/sshd.hpp"
#include "fixtures/sshd_test.hpp"
#include "integration/ssh/ssh_test_util.hpp"
#include "ssh/connection.hpp"
#include "support/async_run.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"
#include "util/peer_limits.hpp"

namespace peer = quorvel::core::peer;
namespace {

namespace fs = std::filesystem;
using quorvel::core::ssh::SshConnection;
using quorvel::core::ssh::SshError;
using quorvel::core::util::shell_quote;
using quorvel::test::Sshd;

// Where the shims note the pid of the command they became (one file per test process:
// test processes run side by side).
fs::path pid_file(std::string_view what) {
  return Sshd::user_home() / (".qlimits-" + std::to_string(::getpid()) + "-" + std::string(what) + ".pid");
}

// Waits until the process `pid` has ended (it may be gone already); false after `limit`.
bool wait_process_gone(pid_t pid, std::chrono::seconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
  ::close(fd);
  return n == 1;
}

pid_t read_pid(std::string_view what) {
  std::ifstream in(pid_file(what));
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// A listing (find with -mindepth) in a directory named "printer" prints without end,
// in one named "hung" it blocks on a FIFO nobody writes, in one named "failing" it
// prints 30,000,077 bytes and fails; every other use is the real find. Each of the first
// two notes its pid first. A `cat` shim stalls or trickles (below).
class MisbehavingHost : public quorvel::test::SshdTest {
 protected:
  static void SetUpTestSuite() {
    if (!Sshd::available()) return;
    shims_ = quorvel::test::make_shims_dir("qlimits");
    if (shims_.empty()) return;
    const std::string home = Sshd::user_home().string();
    std::ofstream(shims_ / "find")
        << "#!/bin/sh\n"
           "case \"$*\" in *-mindepth*)\n"
           "  case \"$(pwd)\" in\n"
           "    */printer) echo $$ > " << pid_file("printer").string() << "; exec yes ;;\n"
           "    */hung) echo $$ > " << pid_file("hung").string() << "; exec cat fifo ;;\n"
           "    */failing) head -c 30000077 /dev/zero | tr '\\0' x; exit 1 ;;\n"
           "  esac ;;\n"
           "esac\n"
           "exec /usr/bin/find \"$@\"\n";
    fs::permissions(shims_ / "find", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    // `cat` of a file named "stall..." never sends a byte; of one named "slow..." it
    // sends a line every half second for five seconds.
    std::ofstream(shims_ / "cat") << "#!/bin/sh\n"
                                     "case \"$*\" in\n"
                                     "  *stall*) echo $$ > "
                                  << pid_file("stall").string()
                                  << "; exec sleep 600 ;;\n"
                                     "  *slow*) for i in 1 2 3 4 5 6 7 8 9 10; do echo $i; sleep 0.5; done; exit 0 ;;\n"
                                     "esac\n"
                                     "exec /bin/cat \"$@\"\n";
    fs::permissions(shims_ / "cat", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    sshd_ = quorvel::test::start_sshd_with_shims(shims_);
  }
  static void TearDownTestSuite() { quorvel::test::stop_sshd_with_shims(sshd_, shims_); }
  void SetUp() override {
    SshdTest::SetUp();
    if (IsSkipped()) return;
    if (!sshd_) GTEST_SKIP() << "sshd fixture unavailable";
    for (const char* w : {"printer", "hung", "stall"}) fs::remove(pid_file(w));
  }
  void TearDown() override {
    std::error_code ec;
    for (const char* w : {"printer", "hung", "stall"}) fs::remove(pid_file(w), ec);
    if (conn_) {
      if (!dir_.empty()) (void)runner_.run(conn_->exec_command("rm -rf -- " + shell_quote(dir_)));
      runner_.run(conn_->close());
    }
  }

  // Connects with `options` and makes a fresh directory with the two misbehaving ones.
  void open(quorvel::core::ssh::ConnectOptions options) {
    auto c = runner_.run(quorvel::core::ssh::connect_with_plan(
        quorvel::test::direct_plan("127.0.0.1", sshd_->port(), Sshd::user(), quorvel::test::ssh_password()), options));
    ASSERT_TRUE(c) << c.error().display();
    conn_.emplace(std::move(c->connection));
    auto made = runner_.run(conn_->exec_command(
        "d=$(mktemp -d \"$HOME/qlim.XXXXXX\") && mkdir \"$d/printer\" \"$d/hung\" && mkfifo \"$d/hung/fifo\" && "
        "echo \"$d\""));
    ASSERT_TRUE(made) << made.error().display();
    dir_ = std::string(quorvel::core::util::trim_ascii(*made));
  }

  static inline fs::path shims_;
  static inline std::unique_ptr<Sshd> sshd_;
  quorvel::test::AsyncRunner runner_{2};
  std::optional<SshConnection> conn_;
  std::string dir_;
};

TEST_F(MisbehavingHost, OutputPastTheBoundFailsTheCommandAndEndsIt) {
  open(opts());
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(conn_->command_output_limit(), peer::kCommandOutputBytes);
  auto listed = runner_.run(conn_->exec_list_dir(dir_ + "/printer"), std::chrono::seconds(120));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "원격 명령 실행 실패 (종료 코드 143): 출력이 너무 큽니다 (최대 33554432 바이트)");
  // The printer is gone with its channel, and the connection serves the next command.
  const pid_t printer = read_pid("printer");
  ASSERT_GT(printer, 0);
  EXPECT_TRUE(wait_process_gone(printer, std::chrono::seconds(60)));
  auto after = runner_.run(conn_->exec_command("echo still here"));
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(*after, "still here\n");
}

// A command that fails after printing much (within the bound) fails with a short
// excerpt of its output: the error reaches the caller's reply and the page.
TEST_F(MisbehavingHost, AFailingCommandsErrorCarriesAnExcerptOfItsOutput) {
  open(opts());
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(runner_.run(conn_->exec_command("mkdir -- " + shell_quote(dir_ + "/failing"))));
  // The peak is mostly the output's own read (within its bound); printed for comparison.
  const long before = quorvel::test::reset_peak_kb();
  auto listed = runner_.run(conn_->exec_list_dir(dir_ + "/failing"), std::chrono::seconds(120));
  const long peak = quorvel::test::status_kb(0, "VmHWM");
  std::printf("failing listing: peak %ld kB over %ld kB before\n", peak - before, before);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "원격 명령 실행 실패 (종료 코드 1): " + std::string(1024, 'x') + "…(이하 생략)");
}

TEST_F(MisbehavingHost, CommandPastItsTimeLimitIsStoppedAndTheConnectionGoesOn) {
  auto o = opts();
  o.command_limit = std::chrono::seconds(3);
  open(o);
  if (IsSkipped() || HasFatalFailure()) return;
  auto listed = runner_.run(conn_->exec_list_dir(dir_ + "/hung"), std::chrono::seconds(60));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "원격 명령 실행 실패 (종료 코드 143): 시간 초과 (3초)");
  // The hung command was told to end (TERM), not only left behind.
  const pid_t hung = read_pid("hung");
  ASSERT_GT(hung, 0);
  EXPECT_TRUE(wait_process_gone(hung, std::chrono::seconds(60)));
  auto stalled = runner_.run(conn_->exec_command("exec cat " + shell_quote(dir_ + "/hung/fifo")),
                             std::chrono::seconds(60));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().display(), "원격 명령 실행 실패 (종료 코드 143): 시간 초과 (3초)");
  auto after = runner_.run(conn_->exec_list_dir(dir_));
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->second.size(), 2u);
}

// File contents may take long, but not stall: the limit counts from the last byte.
TEST_F(MisbehavingHost, ContentThatStallsIsStoppedWhileContentThatTricklesArrives) {
  auto o = opts();
  o.command_limit = std::chrono::seconds(3);
  open(o);
  if (IsSkipped() || HasFatalFailure()) return;
  for (const char* name : {"stall.txt", "slow.txt"}) {
    auto w = runner_.run(conn_->write_file(dir_ + "/" + name, {'x', '\n'}));
    ASSERT_TRUE(w) << w.error();
  }
  auto slow = runner_.run(conn_->read_file(dir_ + "/slow.txt", 100), std::chrono::seconds(60));
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(std::string(slow->data.begin(), slow->data.end()), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");

  auto stalled = runner_.run(conn_->read_file(dir_ + "/stall.txt", 100), std::chrono::seconds(60));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "파일 읽기 실패: 원격 명령 실행 실패 (종료 코드 143): 시간 초과 (3초)");
  const pid_t first = read_pid("stall");
  ASSERT_GT(first, 0);
  EXPECT_TRUE(wait_process_gone(first, std::chrono::seconds(60)));

  auto download = runner_.run(conn_->download_data(dir_ + "/stall.txt", {}), std::chrono::seconds(60));
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().display(), "원격 명령 실행 실패 (종료 코드 143): 시간 초과 (3초)");
  const pid_t second = read_pid("stall");
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(wait_process_gone(second, std::chrono::seconds(60)));
}

// Relays one connection to the server, but stops passing the client's bytes on once
// its NEWKEYS (the end of the key exchange) went through: the login then never reaches
// the server.
class KexStallRelay {
 public:
  explicit KexStallRelay(uint16_t target) : target_(target) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KexStallRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : {listen_fd_, client_, server_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  uint16_t port() const { return port_; }
  bool stalled() const { return stalled_; }

 private:
  // Waits up to 50 ms for `fd` to be readable.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) == 1;
  }
  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void serve() {
    while (!stop_ && client_ < 0) {
      if (readable(listen_fd_)) client_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client_ < 0) return;
    server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (::connect(server_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::thread down([this] {
      char buf[16384];
      while (!stop_) {
        if (!readable(server_)) continue;
        const ssize_t n = ::recv(server_, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(client_, buf, static_cast<size_t>(n))) break;
      }
    });
    // Up: the identification line, then plain packets (length, padding length, type)
    // up to and including the client's NEWKEYS (type 21).
    std::string pending;
    bool id_done = false;
    char buf[16384];
    while (!stop_ && !stalled_) {
      if (!readable(client_)) continue;
      const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (;;) {
        if (!id_done) {
          const auto eol = pending.find('\n');
          if (eol == std::string::npos) break;
          if (!send_all(server_, pending.data(), eol + 1)) return;
          pending.erase(0, eol + 1);
          id_done = true;
          continue;
        }
        if (pending.size() < 6) break;
        const auto* b = reinterpret_cast<const unsigned char*>(pending.data());
        const size_t length = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
        if (pending.size() < 4 + length) break;
        const unsigned char type = b[5];
        if (!send_all(server_, pending.data(), 4 + length)) return;
        pending.erase(0, 4 + length);
        if (type == 21) {
          stalled_ = true;
          break;
        }
      }
    }
    down.join();
  }

  uint16_t target_;
  int listen_fd_ = -1;
  int client_ = -1;
  int server_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

TEST_F(MisbehavingHost, LoginThatStallsAfterTheKeyExchangeTimesOut) {
  KexStallRelay relay(sshd_->port());
  auto o = opts();
  o.login_limit = std::chrono::seconds(2);
  quorvel::test::AsyncRunner runner{2};
  auto c = runner.run(quorvel::core::ssh::connect_with_plan(
                          quorvel::test::direct_plan("127.0.0.1", relay.port(), Sshd::user(),
                                                     quorvel::test::ssh_password()),
                          o),
                      std::chrono::seconds(60));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), SshError::Kind::Timeout);
  EXPECT_EQ(c.error().display(), "연결 시간 초과: 서버가 응답하지 않습니다");
  // The handshake itself finished: the stall came after it.
  EXPECT_TRUE(relay.stalled());
}

}  // namespace

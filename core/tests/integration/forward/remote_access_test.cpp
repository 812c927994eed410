// Remote relay access through the loopback sshd: a loopback HTTP stub stands in for
// the relay and records the token header; the bridge script runs inside the SSH
// shell. The token must not show in the terminal, the shell history or the process
// list; teardown closes the remote port; jump-host sessions are refused; a reconnect
// ends remote access with an error event.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "fixtures/http_peer.hpp"
#include "fixtures/sshd.hpp"
#include "fixtures/sshd_test.hpp"
#include "fixtures/tcp_relay.hpp"
#include "integration/forward/forward_harness.hpp"
#include "integration/session/session_harness.hpp"
#include "session/remote_access.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/run_as.hpp"
#include "util/random.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorvel::core;
using quorvel::test::HttpPeer;
using quorvel::test::HttpPeerRequest;
using quorvel::test::HttpPeerResponse;
using quorvel::test::RecordedEvent;
using quorvel::test::status_event;
using quorvel::test::SessionRecorder;
using quorvel::test::Sshd;
using quorvel::test::type;
using session::SessionCommand;

// Kept on one line with no trailing newline: the tests search for this exact text in the terminal
// output and in raw HTTP answers, so both the stubs and the checks must use this one constant.
constexpr const char* kAnswer = R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})";

// Whether any process's command line holds `needle` (what `ps` would show).
bool in_process_list(const std::string& needle) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (auto* e = ::readdir(d)) {
    // Process directories are named by pid, so a first character that is not a digit rules an
    // entry out.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // The arguments in cmdline are separated by NUL bytes, not spaces, so `needle` has to lie
    // within one argument to be found. A process that ended since readdir gives an empty text and
    // counts as no match.
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find(needle) != std::string::npos) found = true;
  }
  ::closedir(d);
  return found;
}

using quorvel::test::read_text;

// Uses lstat, so a symbolic link is judged itself and not its target. The mask keeps the setuid,
// setgid and sticky bits, so a file with one of them fails a plain 0600 check. A missing file
// gives 0, which differs from each mode the tests expect.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class RemoteAccessTest : public quorvel::test::SharedSshdTest<RemoteAccessTest> {
 protected:
  // `to` is a parameter because one test runs its own sshd beside the shared one. The terminal is
  // wide since the tests search the output for typed lines, which a narrow one could break by
  // wrapping.
  ssh::ConnectPlan direct_plan(uint16_t to) const {
    ssh::ConnectPlan p;
    p.host = "127.0.0.1";
    p.port = to;
    p.username = Sshd::user();
    p.auth = quorvel::test::ssh_password();
    p.cols = 200;
    p.rows = 50;
    return p;
  }
  // Returns a value, so it can't use ASSERT_: a failed start is recorded here and an empty sender
  // comes back. Callers must check it with ASSERT_TRUE(tx) before sending anything. With no `rc`
  // the actor gets no reconnect settings.
  session::CommandSender start(ssh::ConnectPlan plan, std::optional<session::ReconnectConfig> rc = std::nullopt) {
    auto tx = runner_.run(quorvel::test::start_ssh_actor(std::move(plan), opts(), std::move(rc), bus_.sender()));
    EXPECT_TRUE(tx) << (tx ? "" : tx.error());
    return tx ? std::move(*tx) : session::CommandSender();
  }

 public:
  // Sends the command with a one-shot reply and waits for the session's answer: the port bound on
  // the remote side, or the error text. Public and static so that the free coroutines below can
  // call it. The arguments are taken by value and so live in the coroutine frame across the
  // suspensions.
  static asio::awaitable<util::Expected<uint32_t>> setup(session::CommandSender tx, uint16_t remote, uint16_t local,
                                                         std::optional<std::string> token) {
    auto [reply, answer] = util::make_oneshot<util::Expected<uint32_t>>();
    SessionCommand c = SessionCommand::SetupRemoteAccess{remote, local, std::move(token), std::move(reply)};
    co_await quorvel::test::send(tx, std::move(c));
    auto got = co_await answer.wait();
    // Two failures are kept apart: angle brackets mark a reply that never came, while an error the
    // session answered with is passed on unchanged. A test comparing the exact text thus can't
    // mistake a lost reply for a refusal.
    if (!got) co_return util::unexpected("<" + got.error() + ">");
    co_return std::move(*got);
  }

 protected:
  // Waits (bounded) until a log line holds `needle`.
  static bool wait_log(const quorvel::test::LogCapture& cap, const std::string& needle) {
    // 400 tries with 50 ms between them: about 20 seconds before giving up.
    for (int i = 0; i < 400; ++i) {
      if (cap.contains(needle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  quorvel::test::AsyncRunner runner_{2};
  events::EventBus bus_;
};

// Drives the shell one step at a time: each line is typed after the output of the one before has
// been awaited. `rec` and `port` are pointers into the test body, which must stay blocked in
// runner_.run until this ends. EXPECT_ is used because ASSERT_ contains a plain return, which a
// coroutine may not have.
asio::awaitable<void> bridge_flow(session::CommandSender tx, SessionRecorder* rec, uint16_t stub, std::string token,
                                  util::Expected<uint32_t>* port, uint16_t remote = 0) {
  const bool prompt = co_await rec->until_output("$ ");
  EXPECT_TRUE(prompt) << rec->output();
  // An interactive bash, as most users have, so its history can be read back.
  co_await type(tx, "exec bash --norc -i\n");
  const bool bash = co_await rec->until_output("bash");
  EXPECT_TRUE(bash) << rec->output();
  *port = co_await RemoteAccessTest::setup(tx, remote, stub, token);
  // The failure stays in *port for the test to judge; without a forward there are no variables or
  // bridge to try.
  if (!*port) co_return;
  // Prints the token's length, not the token, which must not reach the terminal. The echo of the
  // typed line still has the variable names in it, so the text awaited next, such as "port=40123
  // token_length=43", can come only from the shell having expanded them.
  co_await type(tx, "echo \"port=$QUORVEL_MCP_PORT token_length=${#QUORVEL_MCP_TOKEN}\"\n");
  const bool vars = co_await rec->until_output("port=" + std::to_string(**port) + " token_length=43");
  EXPECT_TRUE(vars) << rec->output();
  // The input starts with an empty line, which the bridge has to skip without making a request.
  // The marker is computed: the echoed command shows BRIDGE-$((6*7)), so BRIDGE-42 appears only
  // once the pipeline has finished and echo has run.
  co_await type(tx,
                "printf '\\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\\n' | ~/.quorvel/mcp-bridge.sh; "
                "echo BRIDGE-$((6*7))\n");
  const bool answered = co_await rec->until_output("BRIDGE-42");
  EXPECT_TRUE(answered) << rec->output();
  // Bash keeps the history of a running shell in memory, so it is written out to a file the test
  // can read. HIST-42 tells that the write is over.
  co_await type(tx, "history -w ~/.qv-test-history; echo HIST-$((6*7))\n");
  const bool hist = co_await rec->until_output("HIST-42");
  EXPECT_TRUE(hist) << rec->output();
}

TEST_F(RemoteAccessTest, BridgeReachesTheRelayWithTheTokenThatNeverShows) {
  quorvel::test::LogCapture cap({"quorvel_core::session::actor", "quorvel_core::session::remote_access"});
  const std::string token = util::generate_session_token();
  // Set in the stub's handler while the flow is still running, and read after runner_.run has
  // returned.
  std::atomic<bool> token_listed{false};
  std::atomic<bool> bridge_listed{false};
  HttpPeer stub([&](const HttpPeerRequest&) {
    // curl is still waiting for this answer: its command line is in the process list now.
    token_listed = in_process_list(token);
    bridge_listed = in_process_list("mcp-bridge.sh");
    HttpPeerResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = kAnswer;
    return r;
  });
  const fs::path home = Sshd::user_home();
  // Clears what an earlier run may have left, so that the history read below is from this shell.
  fs::remove(home / ".qv-test-history");

  // Listening before the actor starts: the shell's first prompt can come at once.
  SessionRecorder rec(bus_, "ssh-1");
  auto tx = start(direct_plan(port()));
  ASSERT_TRUE(tx);
  // Starts as an error, so a flow that ends before its set-up fails the check below with "not run"
  // instead of passing on a default port.
  util::Expected<uint32_t> bound = util::unexpected(std::string("not run"));
  runner_.run(bridge_flow(tx, &rec, stub.port(), token, &bound), std::chrono::seconds(120));
  ASSERT_TRUE(bound) << bound.error();
  ASSERT_NE(*bound, 0u);

  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the empty line is skipped
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/mcp");
  EXPECT_EQ(reqs[0].header("X-Quorvel-Token"), token);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The bridge ends its answer with a newline, which the terminal turns into "\r\n". Finding both
  // together shows that the answer came out whole and ended its line.
  EXPECT_NE(rec.output().find(std::string(kAnswer) + "\r\n"), std::string::npos) << rec.output();

  // Nowhere to be seen: terminal, history, process list.
  EXPECT_EQ(rec.output().find(token), std::string::npos);
  const std::string history = read_text(home / ".qv-test-history");
  // Proves that the history was recorded at all; otherwise the missing token in the next check
  // would mean nothing.
  EXPECT_NE(history.find("mcp-bridge.sh"), std::string::npos) << history;
  EXPECT_EQ(history.find(token), std::string::npos);
  EXPECT_TRUE(bridge_listed.load());  // the scan does see the remote side's processes
  EXPECT_FALSE(token_listed.load());
  // The typed line only sources the env file, and starts with a space.
  EXPECT_NE(rec.output().find(" . ~/.quorvel/mcp-env-" + std::to_string(*bound)), std::string::npos);
  EXPECT_EQ(mode_of(home / ".quorvel"), 0700u);
  EXPECT_EQ(mode_of(home / ".quorvel" / session::env_file_name(*bound)), 0600u);
  EXPECT_EQ(mode_of(home / ".quorvel" / session::token_file_name(*bound)), 0600u);
  EXPECT_EQ(mode_of(home / ".quorvel" / "mcp-bridge.sh"), 0700u);
  // remote_port is what was asked for, 0 for a port of the server's choice, and actual_port is
  // what it gave.
  EXPECT_TRUE(cap.contains("INFO quorvel_core::session::actor: SSH 리버스 포워딩 활성화 session_id=ssh-1 remote_port=0 actual_port=" +
                           std::to_string(*bound) + " local_port=" + std::to_string(stub.port())));

  // Teardown names the port that was bound, not the 0 that was asked for. A successful send tells
  // only that the command was handed over, so the log line is awaited before the port is probed.
  SessionCommand down = SessionCommand::TeardownRemoteAccess{static_cast<uint16_t>(*bound)};
  auto sent = runner_.run(tx.send(std::move(down)));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(wait_log(cap, "INFO quorvel_core::session::actor: SSH 리버스 포워딩 해제 remote_port=" + std::to_string(*bound)));
  EXPECT_TRUE(quorvel::test::connect_refused(static_cast<uint16_t>(*bound)));
  fs::remove(home / ".qv-test-history");
}

// Another user of the remote host (a child running as an unprivileged uid) listening on
// 127.0.0.1 at a free port, which the test then asks the forward for, and recording
// whatever the connections it accepts send it.
class PortSquatter {
 public:
  // On 127.0.0.1, or on [::1] for AF_INET6.
  explicit PortSquatter(int family = AF_INET) : family_(family) {
    // Three pipes join parent and child: `ready` brings the port number as text, `data` brings the
    // bytes received, and `quit` carries no data, its closing being the signal to stop. If a pipe
    // can't be made, port_ stays 0 and the tests stop on that.
    int ready[2], data[2], quit[2];
    if (::pipe(ready) != 0 || ::pipe(data) != 0 || ::pipe(quit) != 0) return;
    // Looked up before the fork, as the child must not do work that could allocate or take a lock.
    const auto user = quorvel::test::unprivileged_user();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing here allocates: the parent has threads, and a lock one of them held at
      // the fork would stay held in the child.
      ::close(ready[0]);
      ::close(data[0]);
      ::close(quit[1]);
      // The group goes first: once the uid is given up, the process has no right to change its
      // gid. _exit skips the exit handlers and buffered output that the child copied from the
      // parent.
      if (::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(1);
      run(family_, ready[1], data[1], quit[0]);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(data[1]);
    ::close(quit[0]);
    data_ = data[0];
    quit_ = quit[1];
    char buf[16] = {};
    // The parent has closed its own write end, so a child that dies early shows up as end of file:
    // read returns 0 and port_ stays 0, without waiting out the 30 seconds. One byte of buf is
    // left unread so that the text stays NUL-terminated for atoi.
    pollfd p{ready[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) > 0 && ::read(ready[0], buf, sizeof buf - 1) > 0) port_ = std::atoi(buf);
    ::close(ready[0]);
  }
  ~PortSquatter() {
    if (quit_ >= 0) ::close(quit_);
    // The guard matters: after a failed fork pid_ is -1, and kill(-1, ...) would signal every
    // process the test is allowed to signal. waitpid then reaps the child so that no zombie is
    // left.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (data_ >= 0) ::close(data_);
  }
  // The port it holds, 0 when it could not start.
  int port() const { return port_; }
  // Everything received so far.
  std::string received() {
    // Polls with a zero timeout, so it takes what is in the pipe now and doesn't wait for more.
    // The bytes gather in got_, so a later call returns the earlier ones too.
    for (;;) {
      pollfd p{data_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(data_, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }

 private:
  // The child's whole life: listen on a port the kernel picks, report it, then copy what each
  // connection sends into `data` until told to stop. It keeps to stack buffers and leaves through
  // _exit on errors, because it runs in the fork of a threaded process.
  static void run(int family, int ready, int data, int quit) {
    int lfd = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // The port in the zeroed address is 0, so bind picks a free one; getsockname then overwrites
    // `a` with the address that holds the real number.
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(lfd, 8) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::_exit(1);
    }
    const uint16_t port = family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&a)->sin_port;
    char n[16];
    // Sent in decimal, for example the five characters "40123", which the parent turns back with
    // atoi.
    const int w = std::snprintf(n, sizeof n, "%d", ntohs(port));
    if (::write(ready, n, static_cast<std::size_t>(w)) < 0) ::_exit(1);
    ::close(ready);
    // Slots 0 and 1 are the quit pipe and the listener, which leaves 62 for connections. A slot
    // isn't reused when its connection ends.
    constexpr int kMax = 64;
    pollfd ps[kMax];
    int count = 2;
    ps[0] = {quit, POLLIN, 0};
    ps[1] = {lfd, POLLIN, 0};
    // Ends the child by itself if the parent never tells it to. It must outlast the flow it
    // watches, which may take 120 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < end) {
      // The 200 ms timeout brings the loop back to its deadline check even when nothing happens.
      if (::poll(ps, static_cast<nfds_t>(count), 200) < 0) break;
      // Any event counts, not just POLLIN: when the parent closes its end, poll reports POLLHUP,
      // which needs no asking for.
      if (ps[0].revents) break;  // the test is done
      if ((ps[1].revents & POLLIN) && count < kMax) {
        int c = ::accept(lfd, nullptr, nullptr);
        // revents starts at 0, so the loop below passes over the new connection until the next
        // poll has looked at it.
        if (c >= 0) ps[count++] = {c, POLLIN, 0};
      }
      for (int i = 2; i < count; ++i) {
        if (!ps[i].revents) continue;
        char buf[4096];
        ssize_t got = ::read(ps[i].fd, buf, sizeof buf);
        if (got > 0 && ::write(data, buf, static_cast<std::size_t>(got)) < 0) ::_exit(1);
        // At end of input or on an error it stops asking for POLLIN, which poll would otherwise go
        // on reporting for a connection at end of file.
        if (got <= 0) ps[i].events = 0;
      }
    }
  }

  int family_ = AF_INET;
  pid_t pid_ = -1;
  int data_ = -1;
  int quit_ = -1;
  int port_ = 0;
  std::string got_;
};

// A loopback address of `family` at `port`.
sockaddr_storage loopback(int family, uint16_t port, socklen_t* len) {
  sockaddr_storage a{};
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    a6->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
  }
  return a;
}

// The errno of another program's bind to the loopback address at `port` (0: it got it).
int bind_error(int family, uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  socklen_t len = 0;
  const sockaddr_storage a = loopback(family, port, &len);
  const int r = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), len);
  // Saved before close, which may change errno.
  const int err = r == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// An agent's request to the loopback address at `port`, as `curl http://localhost:...`
// sends it; the whole answer ("" when the connection failed; its errno in *error).
std::string post_ping(int family, uint16_t port, int* error = nullptr) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  const sockaddr_storage a = loopback(family, port, &len);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    // Read before close can change it. `error` is left untouched when the connection succeeds, so
    // a caller should set it beforehand.
    if (error) *error = errno;
    if (fd >= 0) ::close(fd);
    return {};
  }
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // "Connection: close" asks the server to close after its answer; the read loop ends on that and
  // doesn't parse any length.
  const std::string req = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Binds instead of just making a socket: a host can support the family and still have no ::1
// address, and then it is bind that fails.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t len = 0;
  const sockaddr_storage a = loopback(AF_INET6, 0, &len);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0;
  ::close(fd);
  return ok;
}

// The peer is built directly in the caller's variable, so it needs no copy or move. Its handler
// captures nothing and so depends on nothing the caller must keep alive.
HttpPeer answering_stub() {
  return HttpPeer([](const HttpPeerRequest&) {
    HttpPeerResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = kAnswer;
    return r;
  });
}

TEST_F(RemoteAccessTest, TheForwardHoldsBothAddressesOfLocalhost) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
  quorvel::test::LogCapture cap({"quorvel_core::session::actor"});
  HttpPeer stub = answering_stub();
  auto tx = start(direct_plan(port()));
  ASSERT_TRUE(tx);
  auto bound = runner_.run(setup(tx, 0, stub.port(), util::generate_session_token()));
  ASSERT_TRUE(bound) << bound.error();
  const auto p = static_cast<uint16_t>(*bound);
  for (int family : {AF_INET6, AF_INET}) {
    SCOPED_TRACE(family == AF_INET6 ? "[::1]" : "127.0.0.1");
    // Nobody else can listen there, and what an agent sends there reaches the relay.
    EXPECT_EQ(bind_error(family, p), EADDRINUSE);
    const std::string answer = post_ping(family, p);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(kAnswer), std::string::npos) << answer;
  }
  // One request for each family, so both addresses lead to the same relay.
  EXPECT_EQ(stub.requests().size(), 2u);

  SessionCommand down = SessionCommand::TeardownRemoteAccess{p};
  ASSERT_TRUE(runner_.run(tx.send(std::move(down))));
  ASSERT_TRUE(wait_log(cap, "INFO quorvel_core::session::actor: SSH 리버스 포워딩 해제 remote_port=" + std::to_string(p)));
  // err is 0 at the start of each round, so an empty answer on a connection that was accepted
  // fails the ECONNREFUSED check instead of passing for a closed port.
  for (int family : {AF_INET6, AF_INET}) {
    int err = 0;
    EXPECT_EQ(post_ping(family, p, &err), "");
    EXPECT_EQ(err, ECONNREFUSED) << (family == AF_INET6 ? "[::1]" : "127.0.0.1");
  }
}

TEST_F(RemoteAccessTest, SomeoneOnIpv6LoopbackAtTheRequestedPortFailsTheSetup) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
  // The squatter has [::1] only. The same port of 127.0.0.1 is held for the forward's
  // own IPv4 half: a program that took it first would fail the setup on that half.
  std::optional<PortSquatter> squatter;
  std::optional<quorvel::test::PortHold> v4_half;
  for (int attempt = 0; attempt < 20 && !v4_half; ++attempt) {
    squatter.emplace(AF_INET6);
    ASSERT_GT(squatter->port(), 0) << "the other user's listener did not start";
    try {
      v4_half.emplace(static_cast<uint16_t>(squatter->port()));
    } catch (const std::runtime_error&) {
      squatter.reset();  // 127.0.0.1 has that port in use: another one
    }
  }
  ASSERT_TRUE(v4_half) << "no port free on both loopbacks";
  const auto taken = static_cast<uint16_t>(squatter->port());
  HttpPeer stub = answering_stub();
  SessionRecorder rec(bus_, "ssh-1");
  auto tx = start(direct_plan(port()));
  ASSERT_TRUE(tx);
  auto r = runner_.run(setup(tx, taken, stub.port(), util::generate_session_token()));
  ASSERT_FALSE(r);
  const std::string text =
      "리버스 포워딩 실패: 원격 호스트의 [::1]:" + std::to_string(taken) + " 포트를 다른 프로그램이 사용 중입니다";
  EXPECT_EQ(r.error(), text);
  // The failure has to be told twice with the same text: in the reply to the command and as an
  // Error event on the bus.
  std::function<bool()> told = [&] { return rec.has(RecordedEvent::Kind::Error, text); };
  EXPECT_TRUE(runner_.run(rec.until(told)));
  // The 127.0.0.1 half was given up again, and the other program got nothing.
  EXPECT_TRUE(quorvel::test::connect_refused(taken));
  EXPECT_EQ(squatter->received(), "");
  EXPECT_TRUE(stub.requests().empty());
  // The session must outlive the failed set-up. The echoed line shows still-$((1+1)), so still-2
  // can come only from a shell that still runs commands.
  EXPECT_TRUE(runner_.run(type(tx, "echo still-$((1+1))\n")));
  EXPECT_TRUE(runner_.run(rec.until_output("still-2")));
}

TEST_F(RemoteAccessTest, AServerWithoutIpv6KeepsTheIpv4Forward) {
  // An sshd that uses IPv4 only can listen on no IPv6 address, as on a host without one.
  Sshd::Options o;
  o.extra_config = {"AddressFamily inet"};
  auto v4only = Sshd::start(std::move(o));
  quorvel::test::LogCapture cap({"quorvel_core::session::actor"});
  HttpPeer stub = answering_stub();
  auto tx = start(direct_plan(v4only->port()));
  ASSERT_TRUE(tx);
  auto bound = runner_.run(setup(tx, 0, stub.port(), util::generate_session_token()));
  ASSERT_TRUE(bound) << bound.error();
  const auto p = static_cast<uint16_t>(*bound);
  // Checked without waiting, so the warning has to be logged before the set-up is answered.
  EXPECT_TRUE(cap.contains("WARN quorvel_core::session::actor: IPv6 루프백 리버스 포워딩 불가, IPv4만 사용 session_id=ssh-1 remote_port=" +
                                  std::to_string(p)))
      << ::testing::PrintToString(cap.lines());
  const std::string answer = post_ping(AF_INET, p);
  EXPECT_NE(answer.find(kAnswer), std::string::npos) << answer;
  EXPECT_EQ(stub.requests().size(), 1u);
}

// Both outcomes are accepted, since the server decides whether the port can be shared or not. The
// rule in either case is the last check: the token isn't among the bytes the other user received.
TEST_F(RemoteAccessTest, AnotherUserOnTheForwardsPortsNeverGetsTheToken) {
  PortSquatter squatter;
  ASSERT_GT(squatter.port(), 0) << "the other user's listener did not start";
  const std::string token = util::generate_session_token();
  HttpPeer stub([&](const HttpPeerRequest&) {
    HttpPeerResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = kAnswer;
    return r;
  });
  SessionRecorder rec(bus_, "ssh-1");
  auto tx = start(direct_plan(port()));
  ASSERT_TRUE(tx);
  util::Expected<uint32_t> bound = util::unexpected(std::string("not run"));
  runner_.run(bridge_flow(tx, &rec, stub.port(), token, &bound, static_cast<uint16_t>(squatter.port())),
              std::chrono::seconds(120));
  // Either the set-up failed with its error text, or the agent's line reached the relay.
  if (bound) {
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("X-Quorvel-Token"), token);
  } else {
    // rfind with position 0 tests for a prefix. What follows it is the detail of the error and
    // isn't pinned down here.
    EXPECT_EQ(bound.error().rfind("리버스 포워딩 실패: SSH 프로토콜 오류: ", 0), 0u) << bound.error();
    EXPECT_TRUE(stub.requests().empty());
  }
  EXPECT_EQ(squatter.received().find(token), std::string::npos) << squatter.received();
}

TEST_F(RemoteAccessTest, RefusedRemoteForwardFailsTheSetupAndTheSessionGoesOn) {
  // The test account may not listen on a privileged port.
  const uint16_t privileged = 1;
  SessionRecorder rec(bus_, "ssh-1");
  auto tx = start(direct_plan(port()));
  ASSERT_TRUE(tx);
  // Local port 9 needs no stub behind it: the set-up is refused, so no connection is carried to
  // it.
  auto r = runner_.run(setup(tx, privileged, 9, std::string("abc")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("리버스 포워딩 실패: SSH 프로토콜 오류: ", 0), 0u) << r.error();
  std::function<bool()> err = [&] { return rec.has(RecordedEvent::Kind::Error, r.error()); };
  EXPECT_TRUE(runner_.run(rec.until(err)));
  EXPECT_TRUE(runner_.run(type(tx, "echo still-$((1+1))\n")));
  EXPECT_TRUE(runner_.run(rec.until_output("still-2")));
}

// The server stops answering (its process for this connection is stopped): the set-up
// fails at the command limit. The server then goes on, and its late answer to the first
// must not be taken for a second set-up's: that one fails too, at once. A close ends the
// session.
asio::awaitable<void> unanswered_flow(session::CommandSender tx, SessionRecorder* rec, pid_t* server,
                                      std::vector<std::string>* answers) {
  const bool prompt = co_await rec->until_output("$ ");
  CO_ASSERT_TRUE(prompt);
  // $PPID of the login shell is the sshd process that serves this connection. The full stop marks
  // the end of the number: if the output arrives in pieces, "server=12" doesn't match yet, while
  // "server=12345." does. The echoed line has no digits after the equals sign and so doesn't match
  // either.
  co_await type(tx, "echo \"server=$PPID.\"\n");
  std::function<bool()> told = [rec] { return std::regex_search(rec->output(), std::regex("server=[0-9]+\\.")); };
  const bool pid_told = co_await rec->until(told);
  EXPECT_TRUE(pid_told) << rec->output();
  CO_ASSERT_TRUE(pid_told);
  std::smatch m;
  // A named copy, because the match results in `m` point into this string, which has to live until
  // the number is read from them.
  const std::string out = rec->output();
  CO_ASSERT_TRUE(std::regex_search(out, m, std::regex("server=([0-9]+)\\.")));
  *server = static_cast<pid_t>(std::stoi(m[1].str()));
  // A stopped process keeps its connection open, so the session meets silence and not a
  // disconnect. The pid is stored before this, so the test body can resume the server even if the
  // flow ends early.
  CO_ASSERT_TRUE(::kill(*server, SIGSTOP) == 0);
  // The first round runs into the command limit with the server stopped, and only after that is
  // the server resumed. The second round then meets a server that works again but still owes the
  // answer to the first request.
  for (int i = 0; i < 2; ++i) {
    auto r = co_await RemoteAccessTest::setup(tx, 0, 9, std::string("abc"));
    answers->push_back(r ? "<port " + std::to_string(*r) + ">" : r.error());
    if (i == 0) ::kill(*server, SIGCONT);
  }
  SessionCommand close = SessionCommand::Close{};
  co_await quorvel::test::send(tx, std::move(close));
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended);
}

TEST_F(RemoteAccessTest, AServerThatNeverAnswersTheForwardFailsTheSetupAtItsLimitAndCloseEndsTheSession) {
  SessionRecorder rec(bus_, "ssh-1");
  auto o = opts();
  // Shortened so that the first set-up gives up after 2 seconds, well within the 60 allowed for
  // the flow. start() takes opts() as they are, so the actor is started directly here.
  o.command_limit = std::chrono::seconds(2);
  auto started = runner_.run(quorvel::test::start_ssh_actor(direct_plan(port()), o, std::nullopt, bus_.sender()));
  ASSERT_TRUE(started) << started.error();
  pid_t server = -1;
  std::vector<std::string> answers;
  runner_.run(unanswered_flow(*started, &rec, &server, &answers), std::chrono::seconds(60));
  if (server > 0) ::kill(server, SIGCONT);  // in case the flow stopped early
  const std::string failed = "리버스 포워딩 실패: 연결 시간 초과: 서버가 응답하지 않습니다";
  EXPECT_EQ(answers, (std::vector<std::string>{failed, failed}));
  EXPECT_TRUE(rec.has(RecordedEvent::Kind::Error, failed));
  EXPECT_EQ(rec.last_status(), status_event(events::SessionState::Closed));
}

TEST_F(RemoteAccessTest, JumpHostSessionIsRefused) {
  ssh::ConnectPlan p = direct_plan(port());
  // The same sshd plays both the jump host and the target. The session itself must come up; it is
  // the set-up that is refused.
  p.mode = ssh::ConnectPlan::Mode::proxy_jump;
  p.gateway_host = "127.0.0.1";
  p.gateway_port = port();
  p.gateway_username = Sshd::user();
  p.gateway_auth = quorvel::test::ssh_password();
  auto tx = start(std::move(p));
  ASSERT_TRUE(tx);
  auto r = runner_.run(setup(tx, 0, 9, std::string("abc")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "리버스 포워딩 실패: 점프 호스트(proxy_jump)로 연결된 세션에서는 원격 접근을 사용할 수 없습니다");
}

TEST_F(RemoteAccessTest, TokenThatWouldRunInTheRemoteShellIsRefused) {
  auto tx = start(direct_plan(port()));
  ASSERT_TRUE(tx);
  // The shell sources an env file to get the token, and there a $(...) could be run as a command.
  // The set-up has to refuse such a text by its format.
  auto r = runner_.run(setup(tx, 0, 9, std::string("$(touch /tmp/x)")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "리버스 포워딩 실패: 토큰 형식이 올바르지 않습니다");
}

asio::awaitable<void> reconnect_flow(session::CommandSender tx, SessionRecorder* rec, quorvel::test::TcpRelay* relay,
                                     util::Expected<uint32_t>* port) {
  const bool prompt = co_await rec->until_output("$ ");
  EXPECT_TRUE(prompt);
  std::optional<std::string> token = "abc";
  *port = co_await RemoteAccessTest::setup(tx, 0, 9, std::move(token));
  // Cut after the set-up has been answered, so that there is a forward to lose. The flow then
  // waits for the session to be running again, and for the event that says remote access didn't
  // come back with it.
  relay->cut();
  const bool running = co_await rec->until_status(status_event(events::SessionState::Running));
  EXPECT_TRUE(running) << ::testing::PrintToString(rec->statuses());
  std::function<bool()> ended = [rec] {
    return rec->has(RecordedEvent::Kind::Error,
                    "원격 접근 종료: 재연결된 연결에는 리버스 포워딩이 없습니다. 원격 접근을 다시 설정하세요");
  };
  const bool told = co_await rec->until(std::move(ended));
  EXPECT_TRUE(told) << ::testing::PrintToString(rec->statuses());
}

TEST_F(RemoteAccessTest, ReconnectEndsRemoteAccessWithAnError) {
  quorvel::test::TcpRelay relay(port());
  ssh::ConnectPlan p = direct_plan(port());
  // The target is still the sshd's own port, but the connection goes by way of the relay, which is
  // what lets the test break it without touching the server.
  p.mode = ssh::ConnectPlan::Mode::tcp_proxy;
  p.gateway_host = "127.0.0.1";
  p.gateway_port = relay.port();
  session::ReconnectConfig rc;
  // Reconnects use this plan, so it must be a copy taken after the relay is filled in. With at
  // most 5 attempts and a 100 ms ceiling on the delay, the pauses add up to half a second at the
  // most.
  rc.plan = p;
  rc.max_attempts = 5;
  rc.first_delay = std::chrono::milliseconds(20);
  rc.max_delay = std::chrono::milliseconds(100);
  rc.connect_options = opts();
  SessionRecorder rec(bus_, "ssh-1");
  auto tx = start(p, std::move(rc));
  ASSERT_TRUE(tx);
  util::Expected<uint32_t> bound = util::unexpected(std::string("not run"));
  runner_.run(reconnect_flow(tx, &rec, &relay, &bound), std::chrono::seconds(120));
  ASSERT_TRUE(bound) << bound.error();
  // The forward ended with the old connection.
  EXPECT_TRUE(quorvel::test::connect_refused(static_cast<uint16_t>(*bound)));
}

}  // namespace

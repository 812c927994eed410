// Local port-forward throughput: 1 GiB pushed through our forward (a session actor's
// listener, direct-tcpip channel and proxy) against the OpenSSH client's `ssh -L`, both
// to the same loopback sshd and the same sink in the same run. The sink reads to the
// end, answers the byte count and closes; the time runs from connect to that answer.
// Prints ours/OpenSSH as a throughput ratio (target >= 0.8), and beside it the CPU time
// each forwarder spent per run (our connection's threads, the ssh process), which moves
// far less than the throughput when the machine is loaded.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "events/event_bus.hpp"
#include "fixtures/process.hpp"
#include "fixtures/sshd.hpp"
#include "session/session_actor.hpp"
#include "ssh_bench.hpp"
#include "ssh/connection.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvel::core;
using quorvel::test::Sshd;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBytes = 1ull << 30;
constexpr size_t kChunk = 256u << 10;

std::unique_ptr<Sshd> g_sshd;
std::unique_ptr<quorvel::test::TempDir> g_home;
std::vector<double> g_ours, g_anchor;
std::vector<double> g_ours_cpu, g_anchor_cpu;

int listen_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads each connection to its end, then answers the count (8 bytes) and closes.
class Sink {
 public:
  Sink() : fd_(listen_loopback(&port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::vector<char> buf(kChunk);
        uint64_t n = 0;
        for (;;) {
          ssize_t r = ::read(c, buf.data(), buf.size());
          if (r <= 0) break;
          n += static_cast<uint64_t>(r);
        }
        (void)!::write(c, &n, sizeof n);
        ::close(c);
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

std::unique_ptr<Sink> g_sink;

// Connect to the forward, push kBytes, half-close, wait for the sink's count.
double push_through(uint16_t port) {
  const auto t0 = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  std::vector<char> chunk(kChunk, 'q');
  for (uint64_t sent = 0; sent < kBytes;) {
    ssize_t n = ::write(fd, chunk.data(), std::min<uint64_t>(kChunk, kBytes - sent));
    if (n <= 0) throw std::runtime_error("write");
    sent += static_cast<uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  uint64_t count = 0;
  size_t have = 0;
  while (have < sizeof count) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&count) + have, sizeof count - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (count != kBytes) throw std::runtime_error("sink saw " + std::to_string(count) + " bytes");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Our forward: a session actor on its own io_context, with one forward on port 0.
class OurForward {
 public:
  OurForward() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto f = asio::co_spawn(io_, start(g_sshd->port(), g_home->path(), bus_.sender()), asio::use_future);
    tx_ = f.get();
    auto rx = bus_.subscribe();
    session::SessionCommand c = session::SessionCommand::CreateForward{"bench", "127.0.0.1", 0, g_sink->port(), {}, nullptr};
    if (auto sent = asio::co_spawn(io_, tx_.send(std::move(c)), asio::use_future).get(); !sent) {
      throw std::runtime_error("create forward: " + sent.error());
    }
    auto e = asio::co_spawn(io_, created(std::move(rx)), asio::use_future).get();
    port_ = e;
  }
  // CPU seconds of the threads that run the session and its forward.
  double cpu_seconds() {
    double total = 0;
    for (auto& t : threads_) {
      clockid_t id;
      timespec ts{};
      if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0) {
        total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
      }
    }
    return total;
  }
  ~OurForward() {
    tx_ = session::CommandSender();  // the actor closes the session and its forward
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  static asio::awaitable<session::CommandSender> start(uint16_t port, std::filesystem::path home,
                                                       events::EventSender events) {
    auto c = co_await quorvel::bench::connect_fixture(port, std::move(home));
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = util::make_channel<session::SessionCommand>(ex, session::kCommandQueueCapacity);
    session::spawn_session_actor(ex, session::SessionActor("bench", std::move(rx), std::move(events), std::move(c)));
    co_return tx;
  }
  static asio::awaitable<uint16_t> created(events::EventReceiver rx) {
    for (;;) {
      auto r = co_await rx.recv();
      auto* ev = std::get_if<std::shared_ptr<const events::CoreEvent>>(&r);
      if (!ev) {
        if (std::holds_alternative<util::Closed>(r)) throw std::runtime_error("bus closed");
        continue;
      }
      if (auto* c = (*ev)->get_if<events::CoreEvent::ForwardCreated>()) co_return c->local_port;
      if (auto* e = (*ev)->get_if<events::CoreEvent::ForwardError>()) throw std::runtime_error(e->error);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  events::EventBus bus_;
  session::CommandSender tx_;
  uint16_t port_ = 0;
};

// `ssh -N -L` to the same sink.
class OpenSshForward {
 public:
  OpenSshForward() {
    // ssh listens on the held port with SO_REUSEADDR.
    port_ = hold_.port();
    const std::string spec = "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(g_sink->port());
    proc_ = quorvel::test::Process::spawn(
        quorvel::bench::ssh_argv(g_sshd->port(), {"-N", "-o", "ExitOnForwardFailure=yes", "-L", spec}),
        g_home->path() / "ssh-L.log");
    if (!quorvel::test::wait_for_port(port_, std::chrono::seconds(20))) throw std::runtime_error("ssh -L did not listen");
  }
  uint16_t port() const { return port_; }
  // CPU seconds (user + system) of the ssh process so far.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(proc_.pid()) + "/stat");
    std::string line;
    std::getline(in, line);
    // Fields after the command name in parentheses; utime and stime are the 14th and 15th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  quorvel::test::PortHold hold_;
  uint16_t port_ = 0;
  quorvel::test::Process proc_;
};

std::unique_ptr<OurForward> g_our_forward;
std::unique_ptr<OpenSshForward> g_openssh_forward;

using quorvel::bench::median;

// One push through `forward`: its seconds; the forwarder's CPU seconds go to `cpu`.
template <class Forward>
double timed_run(Forward& forward, std::vector<double>& cpu) {
  const double cpu0 = forward.cpu_seconds();
  const double s = push_through(forward.port());
  cpu.push_back(forward.cpu_seconds() - cpu0);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  g_sshd = quorvel::bench::start_sshd();
  if (!g_sshd) return 1;
  g_home = std::make_unique<quorvel::test::TempDir>();
  g_sink = std::make_unique<Sink>();
  g_our_forward = std::make_unique<OurForward>();
  g_openssh_forward = std::make_unique<OpenSshForward>();
  benchmark::Initialize(&argc, argv);
  // Interleaved so that both sides see the same machine load.
  using quorvel::bench::register_run;
  for (int round = 0; round < 5; ++round) {
    register_run("forward_1GiB/ours", &g_ours, [] { return timed_run(*g_our_forward, g_ours_cpu); }, kBytes);
    register_run("forward_1GiB/openssh", &g_anchor, [] { return timed_run(*g_openssh_forward, g_anchor_cpu); },
                 kBytes);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ratio = median(g_anchor) / median(g_ours);
  std::printf("forward throughput ours/openssh: %.2f (target >= 0.8): ours %.0f MiB/s, openssh %.0f MiB/s\n", ratio,
              1024 / median(g_ours), 1024 / median(g_anchor));
  std::printf("forwarder CPU per GiB openssh/ours: %.2f: ours %.2f s, openssh %.2f s\n",
              median(g_anchor_cpu) / median(g_ours_cpu), median(g_ours_cpu), median(g_anchor_cpu));
  g_openssh_forward.reset();
  g_our_forward.reset();
  g_sink.reset();
  g_sshd.reset();
  return 0;
}

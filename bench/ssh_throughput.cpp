// SSH throughput and connect latency: our SshConnection against the OpenSSH client,
// both talking to the same loopback sshd in the same run.
//   throughput: 256 MiB through remote `cat` (written to stdin, read back from stdout)
//   latency:    connect, run `true`, see it end (ours: connect + exec channel)
// Prints ours/OpenSSH as ratios at the end (throughput target >= 0.8, latency <= 1.2x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "fixtures/sshd.hpp"
#include "ssh_bench.hpp"
#include "ssh/connection.hpp"

namespace {

namespace asio = boost::asio;
using quorvel::core::ssh::SshChannel;
using quorvel::test::Sshd;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 256u << 20;
constexpr size_t kChunk = 256u << 10;

std::unique_ptr<Sshd> g_sshd;
std::unique_ptr<quorvel::test::TempDir> g_home;
std::vector<double> g_ours_tp, g_anchor_tp, g_ours_lat, g_anchor_lat;

using quorvel::bench::run;

asio::awaitable<void> write_all_data(SshChannel* ch) {
  std::vector<char> chunk(kChunk, 'q');
  for (size_t sent = 0; sent < kBytes; sent += kChunk) {
    auto w = co_await ch->write_all(asio::buffer(chunk));
    if (!w) co_return;
  }
  // A failed end of file, like a failed write, is a failed channel: the reader ends short.
  (void)co_await ch->send_eof();
}

asio::awaitable<double> ours_cat() {
  auto c = co_await quorvel::bench::connect_fixture(g_sshd->port(), g_home->path());
  auto ch = co_await c.open_exec("cat");
  if (!ch) throw std::runtime_error(ch.error().display());
  const auto t0 = Clock::now();
  asio::co_spawn(co_await asio::this_coro::executor, write_all_data(&*ch), asio::detached);
  std::vector<char> buf(kChunk);
  size_t got = 0;
  while (got < kBytes) {
    auto n = co_await ch->read_some(asio::buffer(buf));
    if (!n || *n == 0) break;
    got += *n;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (got != kBytes) throw std::runtime_error("short read");
  co_await ch->wait_closed();
  co_return secs;
}

asio::awaitable<double> ours_true() {
  const auto t0 = Clock::now();
  auto c = co_await quorvel::bench::connect_fixture(g_sshd->port(), g_home->path());
  auto ch = co_await c.open_exec("true");
  if (!ch) throw std::runtime_error(ch.error().display());
  co_await ch->wait_closed();
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The OpenSSH client with `bytes` on stdin; returns seconds until its stdout ended
// (after reading `expect` bytes).
double anchor(const std::string& command, size_t bytes, size_t expect) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const auto t0 = Clock::now();
  const pid_t pid = quorvel::bench::spawn_quiet(quorvel::bench::ssh_argv(g_sshd->port(), {}, command), in[0], out[1]);
  close(in[0]);
  close(out[1]);
  std::thread writer([fd = in[1], bytes] {
    std::vector<char> chunk(kChunk, 'q');
    for (size_t sent = 0; sent < bytes;) {
      ssize_t n = write(fd, chunk.data(), std::min(kChunk, bytes - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(fd);
  });
  std::vector<char> buf(kChunk);
  size_t got = 0;
  for (;;) {
    ssize_t n = read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  close(out[0]);
  const bool ok = quorvel::bench::wait_ok(pid);
  if (got != expect || !ok) throw std::runtime_error("OpenSSH client run failed");
  return secs;
}

using quorvel::bench::median;

}  // namespace

int main(int argc, char** argv) {
  g_sshd = quorvel::bench::start_sshd();
  if (!g_sshd) return 1;
  g_home = std::make_unique<quorvel::test::TempDir>();
  benchmark::Initialize(&argc, argv);
  // Interleaved so that both sides see the same machine load.
  using quorvel::bench::register_run;
  for (int round = 0; round < 3; ++round) {
    register_run("ssh_cat_256MiB/ours", &g_ours_tp, [] { return run(ours_cat()); }, kBytes);
    register_run("ssh_cat_256MiB/openssh", &g_anchor_tp, [] { return anchor("cat", kBytes, kBytes); }, kBytes);
  }
  for (int round = 0; round < 5; ++round) {
    register_run("ssh_connect_true/ours", &g_ours_lat, [] { return run(ours_true()); });
    register_run("ssh_connect_true/openssh", &g_anchor_lat, [] { return anchor("true", 0, 0); });
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double tp = median(g_anchor_tp) / median(g_ours_tp);
  const double lat = median(g_ours_lat) / median(g_anchor_lat);
  std::printf("throughput ours/openssh: %.2f (target >= 0.8): ours %.0f MiB/s, openssh %.0f MiB/s\n", tp,
              256 / median(g_ours_tp), 256 / median(g_anchor_tp));
  std::printf("connect latency ours/openssh: %.2fx (target <= 1.2x): ours %.1f ms, openssh %.1f ms\n", lat,
              1000 * median(g_ours_lat), 1000 * median(g_anchor_lat));
  g_sshd.reset();
  return 0;
}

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

#include "fixtures/sshd.hpp"
#include "ssh_bench.hpp"
#include "ssh/connection.hpp"

namespace {

namespace asio = boost::asio;
using quorvel::core::ssh::AuthMethod;
using quorvel::core::ssh::ConnectOptions;
using quorvel::core::ssh::SshChannel;
using quorvel::core::ssh::SshConnection;
using quorvel::test::Sshd;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 256u << 20;
constexpr size_t kChunk = 256u << 10;

std::unique_ptr<Sshd> g_sshd;
std::unique_ptr<quorvel::test::TempDir> g_home;
std::vector<double> g_ours_tp, g_anchor_tp, g_ours_lat, g_anchor_lat;

ConnectOptions options() { return quorvel::bench::known_hosts_in(g_home->path()); }

AuthMethod key() { return quorvel::bench::fixture_key(); }

using quorvel::bench::run;

asio::awaitable<void> write_all_data(SshChannel* ch) {
  std::vector<char> chunk(kChunk, 'q');
  for (size_t sent = 0; sent < kBytes; sent += kChunk) {
    auto w = co_await ch->write_all(asio::buffer(chunk));
    if (!w) co_return;
  }
  co_await ch->send_eof();
}

asio::awaitable<double> ours_cat() {
  auto c = co_await SshConnection::connect("127.0.0.1", g_sshd->port(), Sshd::user(), key(), 80, 24, options());
  if (!c) throw std::runtime_error(c.error().to_string());
  auto ch = co_await c->connection.open_exec("cat");
  if (!ch) throw std::runtime_error(ch.error().to_string());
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
  auto c = co_await SshConnection::connect("127.0.0.1", g_sshd->port(), Sshd::user(), key(), 80, 24, options());
  if (!c) throw std::runtime_error(c.error().to_string());
  auto ch = co_await c->connection.open_exec("true");
  if (!ch) throw std::runtime_error(ch.error().to_string());
  co_await ch->wait_closed();
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<std::string> ssh_argv(const std::string& command) {
  return {"ssh", "-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
          "-o", "IdentitiesOnly=yes", "-F", "/dev/null", "-i", Sshd::client_key(Sshd::ClientKey::Ed25519).string(),
          "-p", std::to_string(g_sshd->port()), Sshd::user() + "@127.0.0.1", command};
}

// The OpenSSH client with `bytes` on stdin; returns seconds until its stdout ended
// (after reading `expect` bytes).
double anchor(const std::string& command, size_t bytes, size_t expect) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
  auto argv_s = ssh_argv(command);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(in[1]);
    close(out[0]);
    execvp("ssh", argv.data());
    _exit(127);
  }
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
  int st = 0;
  waitpid(pid, &st, 0);
  if (got != expect || !WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("OpenSSH client run failed");
  return secs;
}

void BM_OursCat(benchmark::State& state) {
  for (auto _ : state) {
    double s = run(ours_cat());
    g_ours_tp.push_back(s);
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_OpenSshCat(benchmark::State& state) {
  for (auto _ : state) {
    double s = anchor("cat", kBytes, kBytes);
    g_anchor_tp.push_back(s);
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_OursConnectTrue(benchmark::State& state) {
  for (auto _ : state) {
    double s = run(ours_true());
    g_ours_lat.push_back(s);
    state.SetIterationTime(s);
  }
}

void BM_OpenSshTrue(benchmark::State& state) {
  for (auto _ : state) {
    double s = anchor("true", 0, 0);
    g_anchor_lat.push_back(s);
    state.SetIterationTime(s);
  }
}

using quorvel::bench::median;

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!Sshd::available(&why)) {
    std::fprintf(stderr, "sshd fixture unavailable: %s\n", why.c_str());
    return 1;
  }
  g_sshd = Sshd::start();
  g_home = std::make_unique<quorvel::test::TempDir>();
  benchmark::Initialize(&argc, argv);
  // Interleaved so that both sides see the same machine load.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("ssh_cat_256MiB/ours", BM_OursCat)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("ssh_cat_256MiB/openssh", BM_OpenSshCat)->Iterations(1)->UseManualTime();
  }
  for (int round = 0; round < 5; ++round) {
    benchmark::RegisterBenchmark("ssh_connect_true/ours", BM_OursConnectTrue)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("ssh_connect_true/openssh", BM_OpenSshTrue)->Iterations(1)->UseManualTime();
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

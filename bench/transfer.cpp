// Transfers of 256 MiB against the loopback sshd: our upload of a local file and our
// download to a local file (progress published on an event bus, as in a session)
// against OpenSSH's scp of the same file, in the same run.
// Prints scp time / our time per direction (target >= 0.7).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "app/event_bus.hpp"
#include "fixtures/sshd.hpp"
#include "ssh_bench.hpp"
#include "ssh/connection.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/random.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quorvel::core::ssh::AuthMethod;
using quorvel::core::ssh::ConnectOptions;
using quorvel::core::ssh::SshConnection;
using quorvel::test::Sshd;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 256u << 20;

std::unique_ptr<Sshd> g_sshd;
std::unique_ptr<quorvel::test::TempDir> g_local;
std::string g_remote_dir;
std::vector<double> g_ours_up, g_scp_up, g_ours_down, g_scp_down;
quorvel::core::app::EventBus g_bus;

ConnectOptions options() { return quorvel::bench::known_hosts_in(g_local->path()); }

AuthMethod key() { return quorvel::bench::fixture_key(); }

using quorvel::bench::run;

SshConnection::TransferHooks hooks() {
  SshConnection::TransferHooks h;
  h.progress = [tx = g_bus.sender()](uint64_t done, uint64_t total) {
    const double pct = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
    tx.send(quorvel::core::app::CoreEvent::TransferProgress{"bench", "bench", done, total, pct});
  };
  h.cancelled = [] { return false; };
  return h;
}

asio::awaitable<SshConnection> connect() {
  auto c = co_await SshConnection::connect("127.0.0.1", g_sshd->port(), Sshd::user(), key(), 80, 24, options());
  if (!c) throw std::runtime_error(c.error().to_string());
  co_return std::move(c->connection);
}

asio::awaitable<double> ours_upload() {
  auto c = co_await connect();
  const auto t0 = Clock::now();
  auto r = co_await c.upload_file((g_local->path() / "src.bin").string(), g_remote_dir + "/ours.bin", hooks());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) throw std::runtime_error(r.error());
  co_await c.close();
  co_return secs;
}

asio::awaitable<double> ours_download() {
  auto c = co_await connect();
  const auto t0 = Clock::now();
  auto r = co_await c.download_data(g_remote_dir + "/ours.bin", hooks());
  if (!r) throw std::runtime_error(r.error().to_string());
  auto w = quorvel::core::util::write_file_atomic(g_local->path() / "ours-down.bin", *r);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!w) throw std::runtime_error(w.error());
  if (r->size() != kBytes) throw std::runtime_error("short download");
  co_await c.close();
  co_return secs;
}

// Seconds of one scp run from `from` to `to`.
double scp(const std::string& from, const std::string& to) {
  std::vector<std::string> argv_s = {"scp", "-q", "-B", "-O", "-o", "StrictHostKeyChecking=no", "-o",
                                     "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-F", "/dev/null",
                                     "-i", Sshd::client_key(Sshd::ClientKey::Ed25519).string(), "-P",
                                     std::to_string(g_sshd->port()), from, to};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp("scp", argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("scp failed");
  return secs;
}

std::string remote(const std::string& path) { return Sshd::user() + "@127.0.0.1:" + path; }

void BM_OursUpload(benchmark::State& state) {
  for (auto _ : state) {
    double s = run(ours_upload());
    g_ours_up.push_back(s);
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_ScpUpload(benchmark::State& state) {
  for (auto _ : state) {
    double s = scp((g_local->path() / "src.bin").string(), remote(g_remote_dir + "/scp.bin"));
    g_scp_up.push_back(s);
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_OursDownload(benchmark::State& state) {
  for (auto _ : state) {
    double s = run(ours_download());
    g_ours_down.push_back(s);
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_ScpDownload(benchmark::State& state) {
  for (auto _ : state) {
    double s = scp(remote(g_remote_dir + "/ours.bin"), (g_local->path() / "scp-down.bin").string());
    g_scp_down.push_back(s);
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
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
  g_local = std::make_unique<quorvel::test::TempDir>();
  g_remote_dir = (Sshd::user_home() / ("bench-transfer-" + quorvel::core::util::uuid_v4())).string();
  auto rx = g_bus.subscribe();  // progress events have a receiver, as in a session
  {
    std::vector<char> data(kBytes);
    std::mt19937_64 gen(1);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(data.data() + i, &v, 8);
    }
    quorvel::test::write_text(g_local->path() / "src.bin", std::string(data.begin(), data.end()));
  }
  benchmark::Initialize(&argc, argv);
  // Interleaved so that both sides see the same machine load; our upload comes first
  // (it creates the directory and the file the downloads read).
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("upload_256MiB/ours", BM_OursUpload)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("upload_256MiB/scp", BM_ScpUpload)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("download_256MiB/ours", BM_OursDownload)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("download_256MiB/scp", BM_ScpDownload)->Iterations(1)->UseManualTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double up = median(g_scp_up) / median(g_ours_up);
  const double down = median(g_scp_down) / median(g_ours_down);
  std::printf("upload scp/ours: %.2f (target >= 0.7): ours %.0f MiB/s, scp %.0f MiB/s\n", up, 256 / median(g_ours_up),
              256 / median(g_scp_up));
  std::printf("download scp/ours: %.2f (target >= 0.7): ours %.0f MiB/s, scp %.0f MiB/s\n", down,
              256 / median(g_ours_down), 256 / median(g_scp_down));
  std::error_code ec;
  fs::remove_all(g_remote_dir, ec);
  g_sshd.reset();
  return 0;
}

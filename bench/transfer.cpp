// Transfers of 256 MiB against the loopback sshd: our upload of a local file and our
// download to a local file (progress published on an event bus, as in a session)
// against OpenSSH's scp of the same file, in the same run.
// Prints scp time / our time per direction, for each round and for the medians (target
// >= 0.9 both ways).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "events/event_bus.hpp"
#include "fixtures/sshd.hpp"
#include "ssh_bench.hpp"
#include "ssh/connection.hpp"
#include "support/temp_dir.hpp"
#include "transfer/transfer_manager.hpp"
#include "util/atomic_file.hpp"
#include "util/random.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quorvel::core::ssh::SshConnection;
using quorvel::test::Sshd;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 256u << 20;

std::unique_ptr<Sshd> g_sshd;
std::unique_ptr<quorvel::test::TempDir> g_local;
std::string g_remote_dir;
std::vector<double> g_ours_up, g_scp_up, g_ours_down, g_scp_down;
quorvel::core::events::EventBus g_bus;

using quorvel::bench::run;

SshConnection::TransferHooks hooks() {
  SshConnection::TransferHooks h;
  h.progress = [tx = g_bus.sender()](uint64_t done, uint64_t total) {
    const double pct = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
    tx.send(quorvel::core::events::CoreEvent::TransferProgress{"bench", "bench", done, total, pct});
  };
  h.cancelled = [] { return false; };
  return h;
}

asio::awaitable<SshConnection> connect() {
  return quorvel::bench::connect_fixture(g_sshd->port(), g_local->path());
}

asio::awaitable<double> ours_upload() {
  auto c = co_await connect();
  auto options = quorvel::core::transfer::upload_options();
  const auto t0 = Clock::now();
  auto r = co_await c.upload_file((g_local->path() / "src.bin").string(), g_remote_dir + "/ours.bin",
                                  std::move(options), hooks());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) throw std::runtime_error(r.error());
  co_await c.close();
  co_return secs;
}

// As a session downloads: the bytes stream into a temporary file, which is synced and
// renamed over the target at the end.
asio::awaitable<double> ours_download() {
  auto c = co_await connect();
  const auto t0 = Clock::now();
  quorvel::core::util::StreamedFile file(g_local->path() / "ours-down.bin");
  auto h = hooks();
  h.sink = [&file](std::string& piece) { return file.append(piece); };
  auto r = co_await c.download_data(g_remote_dir + "/ours.bin", std::move(h));
  if (!r) throw std::runtime_error(r.error().display());
  auto w = file.commit();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!w) throw std::runtime_error(w.error());
  if (fs::file_size(g_local->path() / "ours-down.bin") != kBytes) throw std::runtime_error("short download");
  co_await c.close();
  co_return secs;
}

// Seconds of one scp run from `from` to `to`.
double scp(const std::string& from, const std::string& to) {
  std::vector<std::string> argv = {"scp", "-q", "-O"};
  for (auto& o : quorvel::bench::openssh_login_options()) argv.push_back(std::move(o));
  argv.insert(argv.end(), {"-P", std::to_string(g_sshd->port()), from, to});
  const auto t0 = Clock::now();
  const bool ok = quorvel::bench::wait_ok(quorvel::bench::spawn_quiet(argv));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) throw std::runtime_error("scp failed");
  return secs;
}

std::string remote(const std::string& path) { return Sshd::user() + "@127.0.0.1:" + path; }

using quorvel::bench::median;

}  // namespace

int main(int argc, char** argv) {
  g_sshd = quorvel::bench::start_sshd();
  if (!g_sshd) return 1;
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
  using quorvel::bench::register_run;
  const std::string src = (g_local->path() / "src.bin").string();
  // Each run starts with the disk settled: what the one before left for writeback (scp
  // leaves its whole file dirty, ours is synced) is not charged to the next one.
  const auto settled = [](std::function<double()> f) {
    return [f = std::move(f)] {
      ::sync();
      return f();
    };
  };
  for (int round = 0; round < 3; ++round) {
    register_run("upload_256MiB/ours", &g_ours_up, settled([] { return run(ours_upload()); }), kBytes);
    register_run("upload_256MiB/scp", &g_scp_up,
                 settled([src] { return scp(src, remote(g_remote_dir + "/scp.bin")); }), kBytes);
    register_run("download_256MiB/ours", &g_ours_down, settled([] { return run(ours_download()); }), kBytes);
    register_run("download_256MiB/scp", &g_scp_down, settled([] {
                   return scp(remote(g_remote_dir + "/ours.bin"), (g_local->path() / "scp-down.bin").string());
                 }),
                 kBytes);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Each round's ratio, then the ratio of the medians.
  auto report = [](const char* direction, const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::printf("%s scp/ours per round:", direction);
    for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) std::printf(" %.2f", theirs[i] / ours[i]);
    std::printf("\n%s scp/ours: %.2f (target >= 0.9): ours %.0f MiB/s, scp %.0f MiB/s\n", direction,
                median(theirs) / median(ours), 256 / median(ours), 256 / median(theirs));
  };
  report("upload", g_ours_up, g_scp_up);
  report("download", g_ours_down, g_scp_down);
  std::error_code ec;
  fs::remove_all(g_remote_dir, ec);
  g_sshd.reset();
  return 0;
}

// Terminal output to the page, against the same output read bare, in one run:
//   host:    the test host runs a local session whose shell `cat`s a 64 MiB text file;
//            ours = PTY + session actor + bus + event bridge + "session:output" JSON
//            lines on the host's stdout, read by this process until "Exited (code: 0)";
//   anchor:  `cat` of the same file on a PTY, read in a plain loop.
//   encoder: the bridge's number-array writer over 64 MiB, against memcpy of it.
// Prints anchor time / our time (target >= 0.5) and the encoder's MB/s (floor 200).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "lib/events.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr size_t kBytes = 64u << 20;

std::unique_ptr<quorvel::test::TempDir> g_dir;
fs::path g_file;

void make_file() {
  g_dir = std::make_unique<quorvel::test::TempDir>();
  g_file = g_dir->path() / "out.txt";
  std::mt19937 rng(7);
  std::string line;
  std::ofstream f(g_file, std::ios::binary);
  size_t written = 0;
  while (written < kBytes) {
    line.clear();
    for (int i = 0; i < 99; ++i) line.push_back(static_cast<char>(' ' + rng() % 95));
    line.push_back('\n');
    f.write(line.data(), static_cast<std::streamsize>(line.size()));
    written += line.size();
  }
}

// Reads the host's lines until one contains `needle`, unparsed (the events are not kept);
// that line. `bytes` counts everything read.
std::string until(quorvel::test::TestHost& host, const std::string& needle, size_t& bytes) {
  for (;;) {
    auto line = host.read_line(std::chrono::minutes(5));
    if (!line) throw std::runtime_error("host output ended");
    bytes += line->size() + 1;
    if (line->find(needle) != std::string::npos) return *line;
  }
}

long post(quorvel::test::TestHost& host, const std::string& cmd, const json& args) {
  const long id = host.post(cmd, args);
  if (id < 0) throw std::runtime_error("write to host");
  return id;
}

std::unique_ptr<quorvel::test::TestHost> g_host;

void BM_TestHostSession(benchmark::State& state) {
  if (!g_host) g_host = std::make_unique<quorvel::test::TestHost>();
  size_t total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    size_t bytes = 0;
    const long id =
        post(*g_host, "create_local_session", {{"request", {{"cols", 80}, {"rows", 24}, {"shell_path", "/bin/sh"}}}});
    json reply = json::parse(until(*g_host, "\"id\":" + std::to_string(id) + ",", bytes));
    const std::string sid = reply.at("value").get<std::string>();
    const std::string line = "stty -echo; PS1=''; cat '" + g_file.string() + "'; exit\n";
    json data = json::array();
    for (unsigned char c : line) data.push_back(c);
    post(*g_host, "session_write", {{"sessionId", sid}, {"data", data}});
    (void)until(*g_host, R"("session_id":")" + sid + R"x(","status":"Exited (code: 0)")x", bytes);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    total += bytes;
    post(*g_host, "close_session", {{"sessionId", sid}});
  }
  state.counters["stdout_MiB"] = static_cast<double>(total) / state.iterations() / (1 << 20);
}

void BM_BarePty(benchmark::State& state) {
  for (auto _ : state) {
    size_t got = 0;
    const double secs = quorvel::bench::time_on_bare_pty({"/bin/sh", "-c", "cat '" + g_file.string() + "'"}, &got);
    state.SetIterationTime(secs);
    if (got < kBytes) state.SkipWithError("short read");
  }
}

std::vector<std::uint8_t> g_bytes;

void BM_NumberArrayEncoder(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    quorvel::app::append_byte_array(out, g_bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_bytes.size()));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> out(g_bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), g_bytes.data(), g_bytes.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_bytes.size()));
}

// Interleaved: anchor, ours, anchor, ours, ...
BENCHMARK(BM_BarePty)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_TestHostSession)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_NumberArrayEncoder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  make_file();
  g_bytes.resize(kBytes);
  std::mt19937 rng(3);
  for (auto& b : g_bytes) b = static_cast<std::uint8_t>(rng());
  benchmark::Initialize(&argc, argv);
  quorvel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("ratio (bare PTY time / test-host session:output time, target >= 0.5): %.2f\n",
              reporter.ratio("BM_BarePty", "BM_TestHostSession"));
  if (auto enc = reporter.time("BM_NumberArrayEncoder"); enc && *enc > 0) {
    // Adjusted times are in the benchmark's unit (ms).
    std::printf("number-array encoder: %.0f MB/s (floor 200); memcpy time / encoder time: %.3f\n",
                static_cast<double>(kBytes) / 1e6 / (*enc / 1e3), reporter.ratio("BM_Memcpy", "BM_NumberArrayEncoder"));
  }
  if (g_host && g_host->stderr_text().find("lagged") != std::string::npos) {
    std::printf("note: the bridge lagged\n");
  }
  benchmark::Shutdown();
  g_host.reset();
  return 0;
}

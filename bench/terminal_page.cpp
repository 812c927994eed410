// The workbench page of the desktop program under Xvfb: a local terminal `cat`s a 256 MiB
// `seq` listing, timed until xterm.js has parsed the line after it, against the same
// bytes written straight into an xterm.js terminal in the same page in the same run, in
// interleaved rounds (target ours/anchor >= 1.0, of the medians); the last line of the listing must be on screen. Beside
// it, keystroke-to-echo latency in that terminal, quiet and with two other tabs
// flooding (target p99 <= 16.7 ms, one frame), and the bare PTY's echo round trip of
// the same shell. Needs an X display and a session bus of its own:
//   xvfb-run -a dbus-run-session -- build/.../bench_terminal_page [--mib N] [--samples N] [--rounds N] [--dump]
// (--dump also prints everything the page's script returned, as JSON)
#include <benchmark/benchmark.h>

#include "webview_bench.hpp"

#include "main/run.hpp"
#include "main/shell.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t g_mib = 256;
int g_samples = 200;
int g_rounds = 3;
bool g_dump = false;
Json g_result;

// `seq 1 N` with the smallest N whose listing holds at least `bytes`; returns N.
std::uint64_t write_listing(const fs::path& p, std::size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::string block;
  std::size_t total = 0;
  std::uint64_t n = 0;
  while (total < bytes) {
    const std::string line = std::to_string(++n) + "\n";
    total += line.size();
    block += line;
    if (block.size() >= (1u << 20)) {
      out << block;
      block.clear();
    }
  }
  out << block;
  if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
  return n;
}

// The shell the page's local terminal runs, on a PTY of its own: a key written to the
// master until the first bytes of its echo come back.
std::vector<double> bare_pty_echo(int samples) {
  int master = -1;
  winsize ws{24, 80, 0, 0};
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    execl("/bin/bash", "bash", "-l", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  auto read_some = [&](int limit_ms) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, limit_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (seen.find("qv$ ") == std::string::npos && Clock::now() < deadline) read_some(100);
  while (read_some(300)) {
  }
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    for (const char key : {'x', '\x7f'}) {
      const auto start = Clock::now();
      if (::write(master, &key, 1) != 1 || !read_some(5000)) throw std::runtime_error("the bare PTY gave no echo");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      while (read_some(5)) {
      }
    }
  }
  ::close(master);
  int status = 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return ms;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::max(0.0, std::ceil(q * static_cast<double>(v.size())) - 1));
  return v[std::min(i, v.size() - 1)];
}

void report(benchmark::State& state, const char* side) {
  const double ms = g_result[side]["ms"].get<double>();
  for (auto _ : state) state.SetIterationTime(ms / 1000.0);
  state.SetBytesProcessed(g_result[side]["bytes"].get<std::int64_t>());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--dump") g_dump = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--mib") g_mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    if (a == "--samples") g_samples = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--rounds") g_rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_terminal_page needs an X display: run it under xvfb-run -a dbus-run-session --\n");
    return 1;
  }
  // The program's data, web storage and the shell's start-up stay out of the user's own;
  // the shell gets a prompt the page side can find.
  const fs::path root = fs::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid()));
  for (const char* d : {"home", "data", "config", "cache"}) fs::create_directories(root / d);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  std::ofstream(root / "home/.bash_profile") << "PS1='qv$ '\n";
  const fs::path listing = root / "listing.txt";
  const std::uint64_t lines = write_listing(listing, g_mib << 20);

  const std::vector<double> bare = bare_pty_echo(g_samples);

  std::string script = "const FILE = " + Json(listing.string()).dump() + ", LINES = " + std::to_string(lines) +
                       ", SAMPLES = " + std::to_string(g_samples) + ", ROUNDS = " + std::to_string(g_rounds) +
                       ";\n" +
                       quorvel::bench::read_file(fs::path(QUORVEL_SOURCE_DIR) / "bench/terminal_page/bench.js");
  quorvel::app::shell::RunOptions options;
  options.log_to_stderr = true;
  options.on_ready = [&script](quorvel::app::shell::Shell& s) {
    quorvel::bench::run_when_loaded(s.web_view("main"), G_APPLICATION(s.application()), std::move(script), &g_result);
  };
  char* run_argv[] = {argv[0], nullptr};
  quorvel::app::shell::run(1, run_argv, std::move(options));
  if (!g_result.is_object()) {
    fs::remove_all(root);
    return 1;
  }

  if (g_dump) std::fprintf(stderr, "terminal_page: %s\n", g_result.dump().c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("terminal_page_cat/page", [](benchmark::State& s) { report(s, "ours"); })
      ->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("terminal_page_cat/xterm_write", [](benchmark::State& s) { report(s, "anchor"); })
      ->Iterations(1)->UseManualTime();
  benchmark::RunSpecifiedBenchmarks();

  // Both sides are timed over the bytes the anchor was given: the PTY's form of the
  // listing (\r\n line ends), a little more than the file.
  const auto mib = [](std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
  const std::int64_t pty_bytes = g_result["anchor"]["bytes"].get<std::int64_t>();
  const std::int64_t page_bytes = g_result["ours"]["bytes"].get<std::int64_t>();
  const double ours = mib(pty_bytes) / (g_result["ours"]["ms"].get<double>() / 1000.0);
  const double anchor = mib(pty_bytes) / (g_result["anchor"]["ms"].get<double>() / 1000.0);
  std::printf("terminal_page: cat of a %.1f MiB listing, %.1f MiB through the PTY (%s renderer, %zu add-ons in both); page %.1f "
              "MiB/s, xterm.js write %.1f MiB/s; ratio %.2f (target >= 1.0)\n",
              mib(static_cast<std::int64_t>(fs::file_size(listing))), mib(pty_bytes),
              g_result.value("renderer", "?").c_str(), g_result.value("addons", Json::array()).size(), ours,
              anchor, ours / anchor);
  std::printf("terminal_page: medians of %d interleaved rounds; page %s ms, xterm.js write %s ms\n", g_rounds,
              g_result["ours"].value("runs", Json::array()).dump().c_str(),
              g_result["anchor"].value("runs", Json::array()).dump().c_str());
  const std::int64_t writes = std::max<std::int64_t>(1, g_result["ours"].value("writes", 1));
  std::printf("terminal_page: the page's terminal was given %.1f MiB in %lld writes (%.0f bytes each); xterm.js had "
              "nothing to parse for %.0f ms of its %.0f ms (%lld waits of 20 ms or more, the longest %.0f ms)\n",
              mib(page_bytes), static_cast<long long>(writes), static_cast<double>(page_bytes) / writes,
              g_result["ours"].value("idle_ms", 0.0), g_result["ours"]["ms"].get<double>(),
              static_cast<long long>(g_result["ours"].value("idle_long", 0)),
              g_result["ours"].value("idle_longest_ms", 0.0));
  std::printf("terminal_page: of the median runs, xterm.js parsed for %.0f ms of the page's %.0f ms and %.0f ms of "
              "the anchor's %.0f ms\n",
              g_result["ours"].value("parse_ms", 0.0), g_result["ours"]["ms"].get<double>(),
              g_result["anchor"].value("parse_ms", 0.0), g_result["anchor"]["ms"].get<double>());
  const std::vector<double> echo = g_result["echo_ms"].get<std::vector<double>>();
  std::printf("terminal_page: keystroke to echo p50 %.2f ms, p99 %.2f ms (%zu keys); bare PTY echo p50 %.2f ms, "
              "p99 %.2f ms\n",
              percentile(echo, 0.5), percentile(echo, 0.99), echo.size(), percentile(bare, 0.5),
              percentile(bare, 0.99));
  const std::vector<double> arrived = g_result.value("echo_arrived_ms", std::vector<double>{});
  std::printf("terminal_page: of which until the echo reached the page p50 %.2f ms, p99 %.2f ms\n",
              percentile(arrived, 0.5), percentile(arrived, 0.99));
  const std::vector<double> busy = g_result.value("echo_busy_ms", std::vector<double>{});
  std::printf("terminal_page: keystroke to echo with two other tabs flooding p50 %.2f ms, p99 %.2f ms (%zu keys; "
              "target p99 <= 16.7 ms); the flooding tabs parsed %s writes meanwhile\n",
              percentile(busy, 0.5), percentile(busy, 0.99), busy.size(),
              g_result.value("flood_writes", Json::array()).dump().c_str());
  const std::vector<double> busy_arrived = g_result.value("echo_busy_arrived_ms", std::vector<double>{});
  std::printf("terminal_page: of which until the echo reached the page p50 %.2f ms, p99 %.2f ms\n",
              percentile(busy_arrived, 0.5), percentile(busy_arrived, 0.99));
  // No byte lost: the listing's last line is the line above the end mark, in both.
  const std::string last = std::to_string(lines);
  bool whole = true;
  for (const char* side : {"ours", "anchor"}) {
    if (g_result[side]["last"] != last) {
      std::printf("terminal_page: %s shows %s as the last line, not %s\n", side, g_result[side]["last"].dump().c_str(),
                  last.c_str());
      whole = false;
    }
  }
  // The listing's last line on screen does not show a chunk lost on the way: the bytes
  // the page was sent and those its view wrote must both hold the whole listing.
  for (const auto& [count, what] : {std::pair{"received", "was sent"}, std::pair{"bytes", "wrote to xterm.js"}}) {
    if (const auto n = g_result["ours"].value(count, std::int64_t{0}); n < pty_bytes) {
      std::printf("terminal_page: the page %s %lld bytes, fewer than the PTY's listing (%lld)\n", what,
                  static_cast<long long>(n), static_cast<long long>(pty_bytes));
      whole = false;
    }
  }
  if (const auto lost = g_result["ours"].value("discarded", 0); lost != 0) {
    std::printf("terminal_page: the page's terminal threw %d bytes away\n", lost);
    whole = false;
  }
  fs::remove_all(root);
  return whole ? 0 : 1;
}

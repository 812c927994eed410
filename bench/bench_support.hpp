#pragma once
// Shared by the benchmarks that time ours against an anchor: a console reporter that keeps
// each benchmark's time for the closing ratio, one-run registrations whose seconds are kept
// for a median, and quiet child processes.
#include "support/exec_args.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The console output, plus each benchmark's adjusted time per iteration (in its unit) by
// function name, read after the run to print the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of `name`; none when it did not run.
  std::optional<double> time(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }
  // anchor time / our time; 0 when either did not run or ours took no time.
  double ratio(const std::string& anchor, const std::string& ours) const {
    auto a = time(anchor), o = time(ours);
    return a && o && *o > 0 ? *a / *o : 0.0;
  }
  std::size_t runs() const { return times_.size(); }

 private:
  std::map<std::string, double> times_;
};

// One benchmark of a single timed run; `once` returns the run's seconds, which are
// also appended to `samples` so the program can print a ratio of medians at the end.
inline void register_run(const std::string& name, std::vector<double>* samples, std::function<double()> once,
                         int64_t bytes = 0) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [samples, once = std::move(once), bytes](benchmark::State& state) {
                                 for (auto _ : state) {
                                   const double s = once();
                                   samples->push_back(s);
                                   state.SetIterationTime(s);
                                 }
                                 if (bytes > 0) state.SetBytesProcessed(state.iterations() * bytes);
                               })
      ->Iterations(1)
      ->UseManualTime();
}

// Starts `argv` with `in_fd`/`out_fd` as its stdin/stdout (-1: /dev/null) and stderr on
// /dev/null. The caller's pipe ends should be close-on-exec so the child holds only these.
inline pid_t spawn_quiet(const std::vector<std::string>& argv, int in_fd = -1, int out_fd = -1) {
  quorvel::test::ExecArgs cargv(argv);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(in_fd >= 0 ? in_fd : devnull, 0);
    ::dup2(out_fd >= 0 ? out_fd : devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(cargv.data()[0], cargv.data());
    _exit(127);
  }
  return pid;
}

// True when the child ended with status 0.
inline bool wait_ok(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Bytes read from `fd` in 4 KiB reads until its end (or an error: a PTY master reports
// EIO once every slave handle is gone).
inline size_t read_to_end(int fd) {
  std::vector<char> buf(4096);
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// `argv` on a fresh 80x24 PTY whose master is read in a plain loop to the end: the
// anchor for terminal output. Returns the seconds taken and the byte count in *bytes.
inline double time_on_bare_pty(const std::vector<std::string>& argv, size_t* bytes) {
  quorvel::test::ExecArgs cargv(argv);
  const auto t0 = std::chrono::steady_clock::now();
  int master = -1;
  struct winsize ws {};
  ws.ws_col = 80;
  ws.ws_row = 24;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    ::execvp(cargv.data()[0], cargv.data());
    _exit(127);
  }
  *bytes = read_to_end(master);
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace quorvel::bench

// Page text of a hostile page: 5 MB of unclosed "<script" tags, against an ordinary
// 5 MB page of closed elements, both through strip_html_tags in one run. A linear
// engine keeps the two within a small factor; a backtracking one is quadratic on the
// first. Prints "ratio" = ordinary page time / hostile page time (target >= 0.25), and
// the hostile page's time (target: well under a second).
#include "mcp/builtin/html_text.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

using quorvel::core::mcp::builtin::strip_html_tags;

namespace {

constexpr std::size_t kSize = 5 * 1024 * 1024;

const std::string& hostile() {
  static const std::string page = [] {
    std::string s;
    while (s.size() < kSize) s += "<script a=1 ";
    return s;
  }();
  return page;
}

const std::string& ordinary() {
  static const std::string page = [] {
    std::string s = "<html><head><style>p{color:red}</style></head><body>";
    while (s.size() < kSize) s += "<p class=\"x\">Some text &amp; more</p><script>var a=1;</script>\n";
    return s + "</body></html>";
  }();
  return page;
}

void BM_Hostile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(strip_html_tags(hostile()));
}
void BM_Ordinary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(strip_html_tags(ordinary()));
}

BENCHMARK(BM_Hostile)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Ordinary)->Unit(benchmark::kMillisecond)->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.times_.find("BM_Hostile/min_time:1.000");
  auto anchor = reporter.times_.find("BM_Ordinary/min_time:1.000");
  if (ours == reporter.times_.end() || anchor == reporter.times_.end()) {
    std::printf("ratio: not measured (%zu runs)\n", reporter.times_.size());
    return 1;
  }
  std::printf("hostile 5 MB page: %.1f ms\n", ours->second);
  std::printf("ratio (ordinary page time / hostile page time): %.2f (target >= 0.25)\n", anchor->second / ours->second);
  return 0;
}

// Page text of a hostile page: 5 MB of unclosed "<script" tags, against an ordinary
// 5 MB page of closed elements, both through strip_html_tags in one run. A linear
// engine keeps the two within a small factor; a backtracking one is quadratic on the
// first. Prints "ratio" = ordinary page time / hostile page time (target >= 0.25), and
// the hostile page's time (target: well under a second).
#include "bench_support.hpp"
#include "mcp/builtin/html_text.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quorvel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.time("BM_Hostile");
  auto anchor = reporter.time("BM_Ordinary");
  if (!ours || !anchor) {
    std::printf("ratio: not measured (%zu runs)\n", reporter.runs());
    return 1;
  }
  std::printf("hostile 5 MB page: %.1f ms\n", *ours);
  std::printf("ratio (ordinary page time / hostile page time): %.2f (target >= 0.25)\n", *anchor / *ours);
  return 0;
}

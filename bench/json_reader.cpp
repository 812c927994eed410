// Reading a 1 MB "tools/list" answer: the strict reader (envelope, then ToolsListResult
// from the result) against nlohmann::json::parse of the same text, in one run.
// Prints "ratio" = nlohmann time / strict time (target >= 0.7).
// Finding the id of a 1 MB tool result of line feeds, as the stdio and HTTP transports
// find the answer to a request (member_texts), against nlohmann::json::parse of the same
// text: the second ratio, nlohmann time / member_texts time (target >= 4).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "mcp/types/jsonrpc.hpp"
#include "mcp/types/tools.hpp"
#include "util/json_reader.hpp"

namespace json = quorvel::core::util::json;
using namespace quorvel::core::mcp::types;

namespace {

// Tools shaped like those real servers list: a description, a JSON Schema with a few
// typed properties, annotations, and members the records drop (title, outputSchema).
const std::string& answer() {
  static const std::string text = [] {
    json::Json tools = json::Json::array();
    for (int i = 0; tools.dump().size() < 1'000'000; ++i) {
      json::Json props = json::Json::object();
      for (int p = 0; p < 5; ++p) {
        props["param_" + std::to_string(p)] = {
            {"type", p % 2 ? "integer" : "string"},
            {"description", "Parameter " + std::to_string(p) + " of the tool, with a sentence of explanation."},
            {"default", p % 2 ? json::Json(p) : json::Json("value \u00e9\u00e8 \"quoted\"")}};
      }
      tools.push_back({{"name", "tool_" + std::to_string(i)},
                       {"title", "Tool " + std::to_string(i)},
                       {"description", "Does something useful with the given parameters and returns text. " +
                                           std::string(80, 'x')},
                       {"inputSchema", {{"$schema", "http://json-schema.org/draft-07/schema#"},
                                        {"type", "object"},
                                        {"properties", props},
                                        {"required", {"param_0", "param_2"}},
                                        {"additionalProperties", false}}},
                       {"outputSchema", {{"type", "object"}}},
                       {"annotations", {{"readOnlyHint", i % 3 == 0}, {"destructiveHint", false},
                                        {"idempotentHint", true}, {"openWorldHint", i % 2 == 0}}}});
    }
    json::Json resp = {{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"tools", tools}, {"nextCursor", "page-2"}}}};
    return resp.dump();
  }();
  return text;
}

// A tool's text result of 1 MB, all escaped line feeds.
const std::string& escaped_result() {
  static const std::string text = [] {
    std::string lines;
    for (int i = 0; i < 500'000; ++i) lines += "\\n";
    return R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":")" + lines + R"("}]},"id":7})";
  }();
  return text;
}

void BM_StrictReader(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    auto resp = json::read<JsonRpcResponse>(text);
    if (!resp || !resp->result) state.SkipWithError("read failed");
    auto page = json::from_value<ToolsListResult>(std::move(*resp->result));
    if (!page) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The anchor: nlohmann::json::parse of the whole text.
void parse_whole(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = json::Json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) { parse_whole(state, answer()); }

void BM_MemberTextsEscapes(benchmark::State& state) {
  const std::string& text = escaped_result();
  static constexpr std::array<std::string_view, 2> kKeys = {"method", "id"};
  for (auto _ : state) {
    std::array<std::optional<std::string_view>, 2> found;
    if (!json::member_texts(text, kKeys, found) || !found[1]) state.SkipWithError("no id found");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParseEscapes(benchmark::State& state) { parse_whole(state, escaped_result()); }

BENCHMARK(BM_StrictReader)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MemberTextsEscapes)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_NlohmannParseEscapes)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("input: %zu bytes\n", answer().size());
  quorvel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.time("BM_StrictReader");
  auto anchor = reporter.time("BM_NlohmannParse");
  auto finding = reporter.time("BM_MemberTextsEscapes");
  auto parsing = reporter.time("BM_NlohmannParseEscapes");
  if (!ours || !anchor || !finding || !parsing) {
    std::printf("ratio: not measured (%zu runs)\n", reporter.runs());
    return 1;
  }
  std::printf("ratio (nlohmann::json::parse time / strict reader time): %.2f (target >= 0.70)\n",
              *anchor / *ours);
  std::printf("ratio (nlohmann::json::parse time / member_texts time, %zu bytes of escapes): %.2f (target >= 4.00)\n",
              escaped_result().size(), *parsing / *finding);
  return 0;
}

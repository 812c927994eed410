// "session:output" payloads of 64 KiB delivered through the desktop shell's binding to a
// page handler, against the same bytes fed to xterm.js's parser in that page, in one run
// under Xvfb. Prints payloads per second of both and ours/anchor (target >= 1.0: the
// binding is never the bottleneck). Needs an X display and a session bus of its own:
//   xvfb-run -a dbus-run-session -- build/.../bench_webview_events [--count N]
#include <benchmark/benchmark.h>

#include "webview_bench.hpp"

#include "lib/events.hpp"
#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "main/run.hpp"
#include "main/shell.hpp"
#include "util/json_reader.hpp"

#include <boost/asio/awaitable.hpp>
#include <brotli/encode.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

using namespace quorvel::app;
using Json = nlohmann::json;

constexpr std::size_t kPayload = 64 * 1024;
int g_count = 400;
Json g_result;

// The bytes bench.js makes too, as the session bridge hands them over.
OutputBytes payload_bytes() {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(kPayload);
  for (std::size_t i = 0; i < kPayload; ++i) {
    (*bytes)[i] = i % 100 == 98 ? 13 : i % 100 == 99 ? 10 : static_cast<std::uint8_t>(32 + (i * 7) % 95);
  }
  return bytes;
}

struct OutputArgs {
  std::uint32_t count = 0;
};

boost::asio::awaitable<CommandResult> bench_output(CommandContext ctx, OutputArgs a) {
  static const OutputBytes bytes = payload_bytes();
  for (std::uint32_t i = 0; i < a.count; ++i) ctx.events->emit_output("bench", bytes, nullptr);
  co_return RawJson::null();
}

// The bench page as an asset table, compressed like the embedded one, with the page's
// event client bundled at build time.
struct Table {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::vector<unsigned char>> packed;
  std::vector<config::Asset> assets;

  explicit Table(const std::filesystem::path& dir) {
    const std::string page = quorvel::bench::read_file(dir / "index.html");
    files = {{"/bench.js", quorvel::bench::read_file(dir / "bench.js")},
             {"/index.html", page},
             {"/ipc.js", quorvel::bench::read_file(QUORVEL_BENCH_IPC_JS)},
             {"/src/mini-window.html", page},
             {"/xterm.js", quorvel::bench::read_file(dir / "node_modules/@xterm/xterm/lib/xterm.js")}};
    for (const auto& [key, data] : files) {
      std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
      std::size_t size = out.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
      out.resize(size);
      packed.push_back(std::move(out));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      assets.push_back(config::Asset{files[i].first, packed[i], files[i].second.size()});
    }
  }
  config::AssetTable table() const { return config::AssetTable(assets, {}); }
};

void report(benchmark::State& state, const char* side) {
  const double ms = g_result[side]["ms"].get<double>();
  for (auto _ : state) state.SetIterationTime(ms / 1000.0);
  state.SetBytesProcessed(g_result[side]["bytes"].get<std::int64_t>());
  state.counters["payloads_per_s"] = g_count / (ms / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--count") g_count = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_webview_events needs an X display: run it under xvfb-run -a dbus-run-session --\n");
    return 1;
  }
  // Web storage of the bench stays out of the user's own.
  const auto data = std::filesystem::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);

  Table table(std::filesystem::path(QUORVEL_SOURCE_DIR) / "bench/webview_events");
  shell::RunOptions options;
  options.log_to_stderr = true;
  options.build_context = [&] { return config::build_app_context(table.table(), config::embedded_window_icon_png()); };
  options.extra_commands = [](Registry& r) {
    r.add_task<OutputArgs>("bench_output", {arg("count", &OutputArgs::count)}, &bench_output,
                           quorvel::app::shape::any());
  };
  // The page runs the measurement once it has loaded.
  options.on_ready = [](shell::Shell& s) {
    const std::string js = R"JS(
      for (let i = 0; i < 2400 && !window.runBench; i++) await new Promise((r) => setTimeout(r, 25));
      return await window.runBench()JS" + std::to_string(g_count) + ", " + std::to_string(kPayload) + ");";
    quorvel::bench::run_when_loaded(s.web_view("main"), G_APPLICATION(s.application()), js, &g_result);
  };
  char* run_argv[] = {argv[0], nullptr};
  shell::run(1, run_argv, std::move(options));
  std::filesystem::remove_all(data);
  if (!g_result.is_object()) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("webview_events_64KiB/binding_to_handler", [](benchmark::State& s) { report(s, "ours"); })
      ->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("webview_events_64KiB/xterm_parser", [](benchmark::State& s) { report(s, "anchor"); })
      ->Iterations(1)->UseManualTime();
  benchmark::RunSpecifiedBenchmarks();
  const double ours = g_count / (g_result["ours"]["ms"].get<double>() / 1000.0);
  const double anchor = g_count / (g_result["anchor"]["ms"].get<double>() / 1000.0);
  std::printf("webview_events: %d payloads of 64 KiB; binding %.1f/s, xterm.js parser %.1f/s; ratio %.2f (target >= 1.0)\n",
              g_count, ours, anchor, ours / anchor);
  return 0;
}

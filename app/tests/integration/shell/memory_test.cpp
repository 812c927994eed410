// The web process's memory on a desktop (Xvfb with a window manager): terminal tabs
// opened and closed give back what they took, and a flood in one terminal grows the web
// process by a bounded amount while it runs. The figures are printed for the record.
#include "desktop.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

// Named within: a unity batch puts this file beside others whose helpers share these names.
namespace {
namespace web_memory {

using namespace quorvel::test::desktop;
namespace fs = std::filesystem;

// Proportional set size (its share of the pages it shares with others), in MiB.
double pss_mib(pid_t pid) {
  std::istringstream in(quorvel::test::read_proc(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024.0;
  }
  return 0;
}

// In-page helpers on the page's test hook (T): a view's emulator, the views shown and an
// emulator's last line. T.until tries again on every page event (parsed output, a change
// of the document), so the waits below end with the event they wait for.
const std::string kPage = R"JS(
  const T = window.__quorvelTest;
  const waitFor = (get, limit = 120000) => T.until(get, limit);
  const emulatorOf = (id) => T.emulator(id);
  const shown = () => new Set([...document.querySelectorAll("[data-terminal-session]")].map((e) => e.dataset.terminalSession));
  const lastLine = (t) => t.buffer.active.getLine(t.buffer.active.baseY + t.buffer.active.cursorY)?.translateToString(true) ?? "";
  // Opens a local terminal and waits for its prompt and its renderer; its session id.
  const openTerminal = async () => {
    const before = shown();
    document.querySelector('button[aria-label="새 로컬 터미널"]').click();
    const id = await waitFor(() => [...shown()].find((s) => !before.has(s)));
    const term = await waitFor(() => emulatorOf(id));
    await waitFor(() => lastLine(term).startsWith("qv-prompt>"));
    await waitFor(() => T.terminal(id)?.renderer === "webgl", 10000).catch(() => {});
    return id;
  };
  // Told when the engine has collected an emulator registered here.
  window.__qvTerms ??= { made: 0, collected: 0, kept: new Set(),
    registry: new FinalizationRegistry((i) => { window.__qvTerms.collected++; window.__qvTerms.kept.delete(i); }) };
  // Garbage enough for the engine to run its collector over the whole heap.
  const churn = async () => {
    for (let i = 0; i < 40; i++) {
      let keep = [];
      for (let j = 0; j < 2000; j++) keep.push(new Array(256).fill(j));
      keep = null;
      await new Promise((r) => setTimeout(r));
    }
  };
)JS";

class WebProcessMemory : public ::testing::Test {
 protected:
  WebProcessMemory() : session_(true) { session_.login_bash(); }
  void start() {
    program_ = std::make_unique<Program>(session_);
    ASSERT_TRUE(program_->ready()) << program_->log();
    program_->wait_page();
    web_ = web_process_of(program_->child().pid());
    ASSERT_GT(web_, 0);
  }
  Json page(const std::string& js, std::chrono::milliseconds limit = 300s) {
    return program_->call({{"op", "eval"}, {"window", "main"}, {"js", kPage + js}}, limit);
  }
  // Opens `tabs` local terminals one after the other, each with some scrollback parsed and
  // drawn, and closes each through its tab's close button; the renderers they had.
  Json open_close(int tabs) {
    return page("const TABS = " + std::to_string(tabs) + ";" + R"JS(
      const renderers = [];
      for (let i = 0; i < TABS; i++) {
        const tabsBefore = document.querySelectorAll("[data-tab]").length;
        const id = await openTerminal();
        const term = emulatorOf(id);
        term.input("seq 1 3000\r", true);
        await waitFor(() => term.buffer.active.length > 3000 && lastLine(term).startsWith("qv-prompt>"));
        renderers.push(T.terminal(id).renderer);
        // Told when the engine has collected the emulator, once its tab is closed.
        window.__qvTerms.registry.register(term, window.__qvTerms.made);
        window.__qvTerms.kept.add(window.__qvTerms.made++);
        const tab = await waitFor(() => document.querySelectorAll("[data-tab]")[tabsBefore]);
        tab.querySelector('[aria-label="탭 닫기"]').click();
        await waitFor(() => !shown().has(id) && document.querySelectorAll("[data-tab]").length === tabsBefore);
      }
      return { renderers, left: shown().size };)JS");
  }
  // The web process once the engine has collected what is garbage (and the closed tabs'
  // emulators, as their registry tells): RSS and PSS in MiB, and how many of those emulators it has collected.
  struct Rest {
    double rss = 0, pss = 0;
    int collected = 0, made = 0;
    std::string kept;  // which of them (in the order they were opened) are not collected
  };
  Rest settled() {
    const Json n = page(R"JS(
      // Three rounds at least, more until every closed emulator is collected (a bound
      // only for the case where one never is).
      const t = window.__qvTerms;
      for (let i = 0; i < 3 || (t.collected < t.made && i < 60); i++) await churn();
      return [t.collected, t.made, [...t.kept]];)JS");
    const double rss = resting_rss_mib(web_);
    return {rss, pss_mib(web_), n[0].get<int>(), n[1].get<int>(), n[2].dump()};
  }
  // A flood of `command` for `seconds` in the terminal `id`, stopped with Ctrl+C; the web
  // process's most resident memory meanwhile (sampled every 50 ms) and the lines per
  // second the emulator took in.
  struct Flood {
    double before = 0, peak = 0, after = 0, lines_per_second = 0;
  };
  Flood flood(const std::string& id, const std::string& command, std::chrono::seconds seconds) {
    Flood f;
    f.before = rss_mib(web_);
    page("const ID = " + Json(id).dump() + ", CMD = " + Json(command).dump() + R"JS(;
      const term = emulatorOf(ID);
      window.__qvLines = 0;
      window.__qvLineFeeds?.dispose();
      window.__qvLineFeeds = term.onLineFeed(() => window.__qvLines++);
      window.__qvStarted = performance.now();
      term.input(CMD + "\r", true);
      return true;)JS");
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        f.peak = std::max(f.peak, rss_mib(web_));
        std::this_thread::sleep_for(50ms);
      }
    });
    std::this_thread::sleep_for(seconds);
    const Json rate = page("const ID = " + Json(id).dump() + R"JS(;
      const term = emulatorOf(ID);
      const rate = window.__qvLines / ((performance.now() - window.__qvStarted) / 1000);
      term.input("\x03", true);
      // At rest: the prompt is the last line and the emulator parses nothing more for a
      // second after it came.
      for (;;) {
        await waitFor(() => lastLine(term).startsWith("qv-prompt>"));
        const parsed = T.terminal(ID).parsed;
        if (!(await T.until(() => T.terminal(ID).parsed !== parsed, 1000).then(() => true, () => false))) break;
      }
      window.__qvLineFeeds.dispose();
      return rate;)JS");
    done = true;
    sampler.join();
    f.lines_per_second = rate.get<double>();
    f.after = settled().rss;
    return f;
  }
  Session session_;
  std::unique_ptr<Program> program_;
  pid_t web_ = -1;
};

// Twenty terminal tabs opened (each with 3000 lines of scrollback, drawn by its renderer)
// and closed: the engine collects every one of their emulators. A closed tab's emulator
// once stayed held for as long as the page lived (its WebGL renderer's cursor blink timer
// kept running): none of the twenty was collected, and they took the web process from
// about 360 to 620 MiB. The resident figures are printed, not bounded: with every
// emulator collected what stays (80 to 330 MiB under load) is what the engine's and the
// C library's allocators keep of the memory freed, which varies from run to run.
TEST_F(WebProcessMemory, ClosedTerminalTabsAreCollectedAndGiveTheirMemoryBack) {
  start();
  // What the first terminal brings once (code, fonts, the renderer's shaders) is not what
  // a tab keeps: one is opened and closed before the count starts.
  const Json first = open_close(1);
  ASSERT_EQ(first["left"], 0) << first;
  const Rest before = settled();
  const Json twenty = open_close(20);
  ASSERT_EQ(twenty["left"], 0) << twenty;
  const Rest after = settled();
  std::printf("web process before 20 tabs were opened and closed: RSS %.0f MiB, PSS %.0f MiB; after: RSS %.0f MiB,"
              " PSS %.0f MiB; %d of %d closed emulators collected (renderers %s)\n",
              before.rss, before.pss, after.rss, after.pss, after.collected, after.made,
              twenty["renderers"].dump().c_str());
  EXPECT_EQ(after.collected, after.made) << "not collected: " << after.kept;
}

// What a flood may add to the web process while it runs, over what it held before.
constexpr double kFloodGrowthMiB = 128;

// A `seq` flood and a `yes` flood of 20 s each in one terminal come to rest at the prompt,
// and neither grows the web process by more than kFloodGrowthMiB. The engine once let a
// flood's garbage pile up to 300 to 400 MiB before it collected it. The figures (before,
// at the peak, after) and the emulator's lines per second are printed for the record.
TEST_F(WebProcessMemory, FloodsInOneTerminalGrowTheWebProcessByABoundedAmount) {
  start();
  const std::string id = page("return await openTerminal();").get<std::string>();
  // What the first output brings once is not what a flood grows by: a full scrollback
  // (kept by design), the parser's compiled code and the drawing's buffers.
  page("const ID = " + Json(id).dump() + R"JS(;
    const term = emulatorOf(ID);
    term.input("seq 1 300000\r", true);
    const b = term.buffer.active;
    const above = () => b.getLine(b.baseY + b.cursorY - 1)?.translateToString(true) ?? "";
    await waitFor(() => above() === "300000" && lastLine(term).startsWith("qv-prompt>"));
    return true;)JS");
  settled();
  for (const std::string command : {"seq 1000000000", "yes"}) {
    const Flood f = flood(id, command, 20s);
    std::printf("%s for 20 s: web process %.0f MiB before, %.0f MiB at its peak (+%.0f), %.0f MiB after;"
                " %.0f lines/s\n",
                command.c_str(), f.before, f.peak, f.peak - f.before, f.after, f.lines_per_second);
    EXPECT_GT(f.lines_per_second, 0) << command;
    EXPECT_LE(f.peak - f.before, kFloodGrowthMiB) << command << ": " << f.before << " MiB before, " << f.peak
                                                  << " MiB at the peak";
  }
}

}  // namespace web_memory
}  // namespace

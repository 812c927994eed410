// The whole program on a desktop (Xvfb with a window manager): the workbench page in
// WebKitGTK, its own title bar driving the window with real pointer input, closing it
// ending the program, and its layout record kept in web storage across a restart.
#include "desktop.hpp"
#include "fixtures/sshd.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace quorvel::test::desktop;
namespace fs = std::filesystem;

// Where the focus is, for a failure's message.
constexpr const char* kFocus = "const e = document.activeElement; return e ? `${e.tagName}.${e.className}` : null;";

// A screenshot's pixels, three bytes each, row by row; nothing for a file libpng cannot read.
struct RgbImage {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> px;
  std::array<unsigned char, 3> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {px[i], px[i + 1], px[i + 2]};
  }
};
std::optional<RgbImage> read_rgb(const fs::path& png) {
  const std::string bytes = quorvel::test::read_text(png);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  RgbImage out{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

class Workbench : public ::testing::Test {
 protected:
  Workbench() : session_(true) { session_.login_bash(); }
  void start() {
    program_ = std::make_unique<Program>(session_);
    ASSERT_TRUE(program_->ready()) << program_->log();
    program_->wait_page();
  }
  // The centre of the first element matching `selector`, in screen pixels, and a point
  // `dx` in from its left edge.
  std::pair<int, int> on_screen(const std::string& selector, int dx = -1) {
    const Json r = program_->hook("T.rect(" + Json(selector).dump() + ")");
    if (!r.is_object()) throw std::runtime_error("no element " + selector);
    const Json w = program_->window();
    const int x = w["x"].get<int>() + static_cast<int>(r["left"].get<double>()) +
                  (dx >= 0 ? dx : static_cast<int>(r["width"].get<double>() / 2));
    const int y = w["y"].get<int>() + static_cast<int>(r["top"].get<double>() + r["height"].get<double>() / 2);
    return {x, y};
  }
  // Drags from `from` by (dx, dy) until `followed` holds.
  bool drag(std::pair<int, int> from, int dx, int dy, const std::function<bool()>& followed) {
    return drag_until(session_, from, {from.first + dx, from.second + dy}, followed);
  }
  void click(std::pair<int, int> at) { ASSERT_TRUE(session_.click(at)); }
  fs::path screenshot(const std::string& name) {
    const char* build = std::getenv("QUORVEL_BUILD_DIR");
    const fs::path dir = fs::path(build ? build : session_.root().string()) / "shell-screenshots";
    fs::create_directories(dir);
    const fs::path png = dir / name;
    fs::remove(png);
    // The WebGL renderer draws on animation frames: the snapshot waits for two, so the
    // terminal's canvas holds what the page shows.
    program_->hook("T.frames(2)");
    program_->call({{"op", "snapshot"}, {"path", png.string()}});
    EXPECT_TRUE(fs::exists(png));
    if (fs::exists(png)) {
      EXPECT_GT(fs::file_size(png), 5000u) << png;
    }
    return png;
  }
  // The light theme through the View menu's theme item, as a user switches it.
  void choose_light_theme_from_menu() {
    ASSERT_TRUE(program_->click("[data-menu=view]"));
    program_->hook(R"(T.click("[role=menuitem]", "라이트"))");
  }
  // The terminal in front takes the keys: one real click on it, once it is shown, gives
  // the page's input the focus.
  void focus_terminal() {
    ASSERT_EQ(program_->until(R"(document.querySelector("[data-terminal-session]") !== null)", 30s), true);
    click(on_screen("[data-terminal-session]"));
    ASSERT_EQ(program_->until(R"(document.activeElement?.classList.contains("xterm-helper-textarea") === true &&
                                 document.hasFocus())",
                              30s),
              true)
        << program_->eval("return [document.activeElement?.className, document.hasFocus()];");
  }
  // The program with a new local terminal at its prompt, holding the keys.
  void start_with_local_terminal() {
    start();
    click(on_screen(R"(button[aria-label="새 로컬 터미널"])"));
    ASSERT_FALSE(program_->wait_line("qv-prompt>").is_null()) << program_->log();
    focus_terminal();
  }
  // A loopback sshd (the test is skipped where none can run), the program, and an SSH
  // session of the test account that the reloaded page shows: its id in `id`.
  void start_with_ssh_session(Json& id) {
    std::string why;
    if (!quorvel::test::Sshd::available(&why)) GTEST_SKIP() << why;
    sshd_ = quorvel::test::Sshd::start();
    start();
    id = program_->create_ssh_session_and_reload(*sshd_);
    ASSERT_TRUE(id.is_string()) << id;
  }
  Session session_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<quorvel::test::Sshd> sshd_;
};

TEST_F(Workbench, TitleBarDrivesTheWindowAndTheLayoutSurvivesARestart) {
  start();
  const Json shown = program_->eval(R"JS(
    const has = (s) => document.querySelector(s) !== null;
    return {
      title: has('[data-region="titleBar"]'),
      buttons: ["최소화", "최대화", "닫기", "설정"].filter((l) => has(`button[aria-label="${l}"]`)),
      edges: document.querySelectorAll("[data-edge]").length,
      theme: getComputedStyle(document.querySelector('[data-region="titleBar"]')).backgroundColor,
    };)JS");
  EXPECT_EQ(shown["title"], true) << shown;
  EXPECT_EQ(shown["buttons"], (Json{"최소화", "최대화", "닫기", "설정"})) << shown;
  EXPECT_EQ(shown["edges"], 8);
  EXPECT_EQ(shown["theme"], "rgb(30, 30, 30)") << "the dark title bar token";

  // A local terminal opened from the session list shows its shell's prompt and takes
  // keys typed into the window.
  click(on_screen(R"(button[aria-label="새 로컬 터미널"])"));
  ASSERT_EQ(program_->until(R"(!!document.querySelector("[data-terminal-session] .xterm"))"), true) << program_->log();
  EXPECT_FALSE(program_->wait_line("qv-prompt>").is_null()) << program_->terminal() << program_->log();
  // Keys go where the page has its focus: the terminal's input, once it is clicked.
  focus_terminal();
  const fs::path typed = session_.root() / "typed.txt";
  // Keys typed before the shell reads them can be lost with the terminal's start-up: a
  // few tries, each a whole line that only writes the file.
  bool written = false;
  for (int attempt = 0; attempt < 3 && !written; ++attempt) {
    ASSERT_TRUE(session_.pointer({"type", "--delay", "30", "echo qv-$((6*7)) > " + typed.string() + "\n"}));
    written = eventually([&] { return quorvel::test::read_text(typed) == "qv-42\n"; }, 15s);
  }
  ASSERT_TRUE(written) << quorvel::test::read_text(typed) << program_->log();
  // The typed line is on the terminal's screen after the prompt (the shell has run it, but
  // the page may not have drawn its echo yet).
  EXPECT_EQ(program_->until("T.terminal()?.lines.includes(" + Json("qv-prompt> echo qv-$((6*7)) > " + typed.string()).dump() + ")",
                            10s),
            true)
      << program_->terminal();
  screenshot("workbench-dark.png");
  program_->hook(R"((document.documentElement.setAttribute("data-theme", "light"), T.frames(2)))");
  EXPECT_EQ(program_->eval(R"JS(return getComputedStyle(document.querySelector('[data-region="titleBar"]')).backgroundColor;)JS"),
            "rgb(221, 221, 221)");
  screenshot("workbench-light.png");
  program_->eval(R"JS(document.documentElement.removeAttribute("data-theme"); return true;)JS");

  // A drag on the title bar's free area moves the window.
  const Json before = program_->window();
  ASSERT_TRUE(drag(on_screen(R"([data-region="palette"])", 8), 150, 40, [&] {
    const Json w = program_->window();
    return w["x"] == before["x"].get<int>() + 150 && w["y"] == before["y"].get<int>() + 40;
  })) << before << program_->window();

  // A drag on the bottom-right corner zone resizes it (the screen is 1000 px high).
  ASSERT_TRUE(drag(on_screen(R"([data-edge="SouthEast"])"), 120, 90, [&] {
    const Json w = program_->window();
    return w["width"] == before["width"].get<int>() + 120 && w["height"] == before["height"].get<int>() + 90;
  })) << before << program_->window();

  // The maximise button follows the window's state.
  click(on_screen(R"(button[aria-label="최대화"])"));
  ASSERT_TRUE(eventually([&] { return program_->window()["maximized"] == true; }, 20s)) << program_->window();
  ASSERT_EQ(program_->until(R"(!!document.querySelector('button[aria-label="이전 크기로 복원"]'))"), true)
      << "the restore label never showed";
  click(on_screen(R"(button[aria-label="이전 크기로 복원"])"));
  ASSERT_TRUE(eventually([&] { return program_->window()["maximized"] == false; }, 20s)) << program_->window();

  // The layout record: the left sidebar closed by its activity button, saved shortly after.
  ASSERT_TRUE(program_->click(R"([data-region="activityBar"] button[aria-pressed="true"])", 5s)) << "no active panel";
  const Json closed = program_->until(
      R"(((saved) => saved.leftSidebarOpen === false && saved)(JSON.parse(localStorage.getItem("quorvel-workbench") ?? "{}")))",
      5s);
  ASSERT_TRUE(closed.is_object()) << program_->eval(R"(return localStorage.getItem("quorvel-workbench");)");

  // Minimised through its button; then closed through its button, which ends the program.
  click(on_screen(R"(button[aria-label="최소화"])"));
  ASSERT_TRUE(eventually([&] {
    return program_->invoke("plugin:window|is_minimized")["value"] == true;
  }, 20s));
  program_->start(R"(document.querySelector('button[aria-label="닫기"]').click();)");
  // The local shell still runs: the close is confirmed first.
  ASSERT_TRUE(eventually([&] { return !program_->call({{"op", "dialogs"}}).empty(); }, 20s)) << program_->log();
  program_->call({{"op", "dialog_press"}, {"button", "종료"}});
  ASSERT_EQ(program_->child().wait_exit(60s), 0) << program_->log();

  start();
  const Json after = program_->eval(R"JS(
    return {
      saved: JSON.parse(localStorage.getItem("quorvel-workbench") ?? "null"),
      sidebar: document.querySelector('[data-region="leftSidebar"]') !== null,
    };)JS");
  EXPECT_EQ(after["saved"], closed) << after;
  EXPECT_EQ(after["sidebar"], false) << after;
}

// WebKitGTK draws a drop-down's box in the desktop's own theme unless the page draws it:
// the settings page's and the port-forward dialog's selects keep the page's colours in
// both themes, with readable text (and screenshots of both to look at).
TEST_F(Workbench, DropDownsAreReadableInBothThemes) {
  start();
  // The computed colours of every select shown, as WCAG contrast ratios.
  const std::string kSelects = R"JS(
    const lum = (c) => {
      const [r, g, b] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => Number(v) / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    return [...document.querySelectorAll("select")].map((s) => {
      const st = getComputedStyle(s);
      const [a, b] = [lum(st.color), lum(st.backgroundColor)].sort((x, y) => y - x);
      return { appearance: st.appearance || st.webkitAppearance, ratio: (a + 0.05) / (b + 0.05) };
    });)JS";
  auto check = [&](const std::string& where) {
    const Json selects = program_->eval(kSelects);
    ASSERT_FALSE(selects.empty()) << where;
    for (const auto& s : selects) {
      EXPECT_EQ(s["appearance"], "none") << where << selects;
      EXPECT_GE(s["ratio"].get<double>(), 4.5) << where << selects;
    }
  };
  ASSERT_TRUE(program_->click(R"(button[aria-label="새 로컬 터미널"])"));
  ASSERT_EQ(program_->until("T.tabs().length === 1"), true) << program_->log();
  for (const std::string theme : {"dark", "light"}) {
    ASSERT_TRUE(program_->click(R"(button[aria-label="설정"])"));
    ASSERT_EQ(program_->until(R"(!!document.querySelector("#settings-font-family"))"), true) << program_->log();
    if (theme == "light") choose_light_theme_from_menu();
    ASSERT_EQ(program_->until("document.documentElement.dataset.theme === " + Json(theme).dump(), 20s), true) << theme;
    check("settings " + theme);
    screenshot("settings-selects-" + theme + ".png");
    program_->click(R"(button[aria-pressed="false"][aria-label="포트 포워딩"])", 0s);
    ASSERT_TRUE(program_->click(R"([data-panel="ports"] button[title="포트 포워드"])"));
    ASSERT_EQ(program_->until(R"(!!document.querySelector('[role="dialog"] select'))"), true) << program_->log();
    check("port-forward dialog " + theme);
    screenshot("forward-dialog-selects-" + theme + ".png");
    program_->call({{"op", "key"}, {"key", "Escape"}});
    ASSERT_EQ(program_->until(R"(!document.querySelector('[role="dialog"]'))"), true);
  }
}

// What a user sees of a flood: the screen comes to rest at the prompt soon after Ctrl+C,
// and neither the program nor its web process keeps what the flood produced.
struct Flood {
  double rest_seconds = -1;
  std::string last_lines;  // the terminal's last lines when the wait ended
  double backend_before = 0, backend_after = 0;
  double web_before = 0, web_after = 0;
};

class TerminalFlood : public Workbench {
 protected:
  // Types `command` into the focused terminal, lets it run for `seconds`, presses Ctrl+C
  // and waits for the screen to rest at the prompt.
  Flood flood(const std::string& command, std::chrono::seconds seconds, const std::string& prompt) {
    Flood f;
    const pid_t backend = program_->child().pid();
    const pid_t web = web_process_of(backend);
    EXPECT_GT(web, 0) << "no web process below " << backend;
    f.backend_before = rss_mib(backend);
    f.web_before = rss_mib(web);
    EXPECT_TRUE(session_.pointer({"type", "--delay", "20", command + "\n"}));
    std::this_thread::sleep_for(seconds);
    const auto pressed = std::chrono::steady_clock::now();
    EXPECT_TRUE(session_.pointer({"key", "ctrl+c"}));
    // At rest: the prompt is the last line and the terminal parses nothing more for a
    // second after it came. The page answers how long ago the screen last changed.
    const Json rest = program_->call({{"op", "eval"}, {"window", "main"}, {"js", R"JS(
      const T = window.__quorvelTest, prompt = )JS" + Json(prompt).dump() + R"JS(;
      const end = performance.now() + 120000;
      const atPrompt = () => { const t = T.terminal(undefined, 3); return t?.lines.at(-1) === prompt && t; };
      for (;;) {
        const left = end - performance.now();
        if (left < 0) return { lines: T.terminal(undefined, 3)?.lines ?? null };
        const t = await T.until(atPrompt, Math.max(0, left)).catch(() => null);
        if (!t) return { lines: T.terminal(undefined, 3)?.lines ?? null };
        const changed = performance.now();
        const moved = await T.until(() => T.terminal().parsed !== t.parsed, 1000).then(() => true, () => false);
        if (!moved) return { lines: t.lines, since: performance.now() - changed };
      })JS"}}, 150s);
    if (rest.contains("since")) {
      const auto changed = std::chrono::steady_clock::now() -
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double, std::milli>(rest["since"].get<double>()));
      f.rest_seconds = std::max(0.0, std::chrono::duration<double>(changed - pressed).count());
    }
    f.last_lines = rest["lines"].dump();
    // What the flood left behind, read once the web process has given back what the
    // collection of its last moments freed: at rest, it still holds 40 to 220 MiB more,
    // which it gives back within a second or two.
    const double web_at_rest = rss_mib(web);
    f.web_after = resting_rss_mib(web);
    f.backend_after = rss_mib(backend);
    std::printf("flood of %lld s: at rest %.2f s after Ctrl+C; back end %.0f -> %.0f MiB, web process %.0f -> %.0f MiB"
                " (%.0f MiB at rest)\n",
                static_cast<long long>(seconds.count()), f.rest_seconds, f.backend_before, f.backend_after, f.web_before,
                f.web_after, web_at_rest);
    return f;
  }

  bool prompt_shown(const std::string& prompt) { return !program_->wait_line(prompt).is_null(); }
};

// Bounds a user can check: the flood is produced only as fast as the page parses it.
// The sanitizer build's allocator keeps freed blocks and size classes of its own, and
// its back end is several times slower: there the bounds are looser, still far below
// the hundreds of MiB an unbounded backlog took in 20 s.
#if defined(__SANITIZE_ADDRESS__)  // gcc
#define QUORVEL_UNDER_ASAN
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer)
#define QUORVEL_UNDER_ASAN
#endif
#endif
#if defined(QUORVEL_UNDER_ASAN)
constexpr double kSlack = 2.5;
#else
constexpr double kSlack = 1;
#endif
constexpr double kBackendGrowthMiB = 64 * kSlack, kWebGrowthMiB = 128 * kSlack;
// The screen rests within half a second of Ctrl+C in a release build on a quiet machine;
// the sanitizer build on a loaded one gets room. (An unbounded backlog took 14 to 30 s.)
constexpr double kRestSeconds = 4 * kSlack;

TEST_F(TerminalFlood, ALocalFloodStopsAtCtrlCAndLeavesNoBacklog) {
  start();
  click(on_screen(R"(button[aria-label="새 로컬 터미널"])"));
  ASSERT_TRUE(prompt_shown("qv-prompt>")) << program_->log();
  focus_terminal();
  std::vector<Flood> floods;
  for (const auto seconds : {20s, 10s, 10s}) {
    floods.push_back(flood("seq 1000000000", seconds, "qv-prompt>"));
    const Flood& f = floods.back();
    ASSERT_GE(f.rest_seconds, 0) << "the screen never came to rest at the prompt: " << f.last_lines;
    EXPECT_LE(f.rest_seconds, kRestSeconds);
    EXPECT_LE(f.backend_after - f.backend_before, kBackendGrowthMiB);
    EXPECT_LE(f.web_after - f.web_before, kWebGrowthMiB);
  }
  // What a flood left behind is not kept by the next ones (each batch handed to the page
  // once stayed held, 80 to 170 MiB a flood).
  const double drift = floods.back().backend_after - floods.front().backend_after;
  std::printf("back end after the last flood: %.0f MiB above where the first left it\n", drift);
  EXPECT_LE(drift, 32 * kSlack);
}

// Two terminals flood behind another tab while the one in front is typed into: its echo
// does not wait behind their output. The bench measures the frame; this bounds it loosely
// (before each emulator got its output in small pieces, the median echo was 0.1 to 0.5 s
// in a release build).
TEST_F(TerminalFlood, KeysOfOneTerminalAreEchoedWhileTwoOthersFlood) {
  start();
  const Json echo = program_->call({{"op", "eval"}, {"window", "main"}, {"js", R"JS(
    const T = window.__quorvelTest;
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const open = async () => {
      const mark = T.mark();
      document.querySelector('button[aria-label="새 로컬 터미널"]').click();
      const { detail } = await T.waitFor("terminal-opened", () => true, 60000, mark);
      // Started (its first fit and size checks done) and the shell's prompt drawn.
      await T.waitFor("terminal-started", (d) => d.session === detail.session, 120000, mark);
      await T.until(() => T.terminal(detail.session, 1)?.lines.at(-1)?.startsWith("qv-prompt>"), 120000);
      return T.emulator(detail.session);
    };
    const keys = async (n) => {
      const ms = [];
      for (let i = 0; i < n; i++) {
        for (const key of ["x", "\x7f"]) {
          const parsed = new Promise((r) => { const d = typed.onWriteParsed(() => { d.dispose(); r(performance.now()); }); });
          const start = performance.now();
          typed.input(key, true);
          ms.push((await Promise.race([parsed, sleep(10000).then(() => Infinity)])) - start);
          await sleep(10);
        }
      }
      return ms.sort((a, b) => a - b);
    };
    const typed = await open();
    const quiet = await keys(20);
    const floods = [await open(), await open()];
    const parsedBefore = [0, 0];
    floods.forEach((t, i) => t.onWriteParsed(() => parsedBefore[i]++));
    for (const t of floods) t.input("seq 1000000000\r", true);
    document.querySelector("[data-tab]").click();
    await T.until(() => typed.element.offsetParent !== null);
    const shownAt = performance.now();
    const atShow = [...parsedBefore];
    await sleep(2000);
    const flooded = [...parsedBefore];
    const typedAt = performance.now();
    const ms = await keys(40);
    const meanwhile = parsedBefore.map((n, i) => n - flooded[i]);
    // Writes a second each terminal behind parsed before the keys, and while they came.
    const untyped = flooded.map((n, i) => ((n - atShow[i]) * 1000) / (typedAt - shownAt));
    const typing = meanwhile.map((n) => (n * 1000) / (performance.now() - typedAt));
    for (const t of floods) t.input("\x03", true);
    return { quiet: quiet[Math.floor(quiet.length / 2)], p50: ms[Math.floor(ms.length / 2)],
             p99: ms[Math.ceil(ms.length * 0.99) - 1], keys: ms.length, meanwhile, untyped, typing };)JS"}},
                                   300s);
  ASSERT_TRUE(echo.is_object()) << echo;
  std::printf("keystroke to echo with two terminals flooding: p50 %.1f ms, p99 %.1f ms (%d keys; writes parsed "
              "meanwhile %s, a second %s, before the keys %s); before the floods p50 %.1f ms\n",
              echo["p50"].get<double>(), echo["p99"].get<double>(), echo["keys"].get<int>(),
              echo["meanwhile"].dump().c_str(), echo["typing"].dump().c_str(), echo["untyped"].dump().c_str(),
              echo["quiet"].get<double>());
  EXPECT_EQ(echo["keys"], 80) << echo;
  // The others went on flooding while the keys were echoed, but gave way to them: what
  // they parse leaves garbage whose collection held the page for tens of ms at a time.
  // While keys come, a terminal behind a tab waits 100 ms between its writes (at full
  // pace a release build parsed 40 to 70 writes a second there).
  constexpr double kYieldingWritesPerSecond = 1000.0 / 100;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GT(echo["meanwhile"][i].get<int>(), 0) << echo;
    EXPECT_LE(echo["typing"][i].get<double>(), 1.3 * kYieldingWritesPerSecond) << echo;
  }
  // The median against this machine's own quiet echo: a loaded machine's outliers are
  // the bench's to judge.
  EXPECT_LT(echo["p50"].get<double>(), 4 * echo["quiet"].get<double>() + 100.0 * kSlack) << echo;
}

TEST_F(TerminalFlood, AnSshFloodStopsAtCtrlCAndLeavesNoBacklog) {
  Json id;
  start_with_ssh_session(id);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(program_->until(R"(!!document.querySelector("[data-terminal-session] .xterm"))"), true) << program_->log();
  focus_terminal();
  // A prompt of its own, so the rest is recognisable whatever the remote shell prints.
  ASSERT_TRUE(session_.pointer({"type", "--delay", "20", "PS1='qv-ssh> '\n"}));
  ASSERT_TRUE(prompt_shown("qv-ssh>")) << program_->log();
  const Flood f = flood("seq 1000000000", 20s, "qv-ssh>");
  ASSERT_GE(f.rest_seconds, 0) << "the screen never came to rest at the prompt: " << f.last_lines;
  EXPECT_LE(f.rest_seconds, kRestSeconds);
  EXPECT_LE(f.backend_after - f.backend_before, kBackendGrowthMiB);
  EXPECT_LE(f.web_after - f.web_before, kWebGrowthMiB);
}

// An SSH session whose shell exited shows as ended in the status bar, and still does
// once another session has opened (the page then lists the sessions again).
TEST_F(Workbench, AnExitedSshSessionStaysEndedWhenAnotherSessionOpens) {
  Json id;
  start_with_ssh_session(id);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string status = R"(document.querySelector("[data-status]")?.dataset.status)";
  ASSERT_EQ(program_->until(status + R"( === "연결됨")"), true) << program_->log();
  Json exit_line = Json::array();
  for (char c : std::string("exit\n")) exit_line.push_back(static_cast<int>(c));
  ASSERT_EQ(program_->invoke("session_write", {{"sessionId", id}, {"data", exit_line}})["ok"], true);
  ASSERT_EQ(program_->until(status + R"( === "끊김")"), true) << program_->log();

  click(on_screen(R"(button[aria-label="새 로컬 터미널"])"));
  ASSERT_EQ(program_->until(R"(document.querySelectorAll("[role=tab]").length === 2 &&
                               document.querySelectorAll("[role=tab]")[1].getAttribute("aria-selected") === "true")"),
            true)
      << program_->log();
  ASSERT_EQ(program_->until(status + R"( === "연결됨")"), true) << program_->log();
  ASSERT_TRUE(program_->click("[role=tab]"));
  ASSERT_EQ(program_->until(R"(document.querySelector("[role=tab]").getAttribute("aria-selected") === "true")"), true);
  EXPECT_EQ(program_->eval("return " + status + ";"), "끊김");
}

// A new local terminal: its shell is only ever told the size the view was fitted to (the
// emulator's own 80 × 24 before fitting is no size the view has), and the first prompt is
// drawn whole from its first column. The prompt's first and fourth letters are the same,
// so the first cell's pixels can be held against a cell drawn with the same glyph.
// With real pointer and key input: a click on the tab or the session row already in
// front, and Esc in the palette (empty or after ">"), leave the keys with the terminal,
// so what is typed next reaches its shell.
TEST_F(Workbench, KeysStayWithTheTerminalAfterAClickOnItsTabOrRowAndEscInThePalette) {
  start_with_local_terminal();
  if (HasFatalFailure()) return;
  const auto palette = [&](const std::string& typed) {
    click(on_screen("[data-palette-button]"));
    ASSERT_EQ(program_->until(R"(document.activeElement?.getAttribute("role") === "combobox")", 20s), true)
        << program_->eval(kFocus) << " " << program_->eval(R"(return !!document.querySelector("[data-palette]");)");
    if (!typed.empty()) {
      ASSERT_TRUE(session_.pointer({"type", typed}));
    }
    ASSERT_TRUE(session_.pointer({"key", "Escape"}));
  };
  const std::vector<std::pair<std::string, std::function<void()>>> actions = {
      {"the active tab", [&] { click(on_screen(R"([role="tab"][aria-selected="true"])")); }},
      {"its session row", [&] { click(on_screen("[data-session]")); }},
      {"Esc in the empty palette", [&] { palette(""); }},
      {"Esc in the palette after >", [&] { palette(">"); }},
  };
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& [what, act] = actions[i];
    act();
    ASSERT_EQ(program_->until(R"(!document.querySelector("[data-palette]"))", 20s), true)
        << what << ": " << program_->eval(kFocus) << " "
        << program_->eval(R"(return document.querySelector("[data-palette] input")?.value ?? null;)");
    // The page has the click or key once the focus has moved, or not at all.
    EXPECT_EQ(program_->until(R"(document.activeElement?.classList.contains("xterm-helper-textarea"))", 10s), true)
        << what << ": " << program_->eval(kFocus);
    const std::string word = "keys-" + std::to_string(i);
    ASSERT_TRUE(session_.pointer({"type", "--delay", "20", "echo " + word + "\n"}));
    EXPECT_FALSE(program_->wait_line(word, 20s).is_null()) << what << ": " << program_->terminal("", 4);
  }
}

// With real key input: Esc out of a dialog opened by its shortcut leaves the keys with
// the terminal whole, its first one too (the key that closed the dialog must not reach the
// terminal that then has the focus: a shell takes an Esc before "e" as one key).
TEST_F(Workbench, EscOutOfADialogLosesNoKeyTypedAfterIt) {
  start_with_local_terminal();
  if (HasFatalFailure()) return;
  const std::vector<std::string> shortcuts = {"ctrl+shift+n", "ctrl+shift+f", "ctrl+shift+e"};
  for (std::size_t i = 0; i < shortcuts.size(); ++i) {
    const std::string& keys = shortcuts[i];
    ASSERT_TRUE(session_.pointer({"key", keys}));
    ASSERT_EQ(program_->until(R"(!!document.querySelector('[aria-modal="true"]'))", 20s), true) << keys;
    ASSERT_TRUE(session_.pointer({"key", "Escape"}));
    ASSERT_EQ(program_->until(R"(!document.querySelector('[aria-modal="true"]'))", 20s), true) << keys;
    const std::string word = "first-key-" + std::to_string(i);
    ASSERT_TRUE(session_.pointer({"type", "--delay", "20", "echo " + word + "\n"}));
    EXPECT_FALSE(program_->wait_line(word, 20s).is_null()) << keys << ": " << program_->terminal("", 4);
  }
}

// With real key input: a find bar keeps its keys under the palette and a dialog (Esc out
// of each gives them back to the bar), and Esc out of the bar gives them to its terminal.
TEST_F(Workbench, AFindBarGetsItsKeysBackFromAnOverlayAndEscOutOfItGivesThemToTheTerminal) {
  start_with_local_terminal();
  if (HasFatalFailure()) return;
  const std::string kInBar = R"(!!document.activeElement?.closest("[data-terminal-search]"))";
  ASSERT_TRUE(session_.pointer({"key", "ctrl+f"}));
  ASSERT_EQ(program_->until(kInBar, 20s), true) << program_->eval(kFocus);
  ASSERT_TRUE(session_.pointer({"type", "--delay", "20", "qv"}));
  const std::vector<std::pair<std::string, std::string>> overlays = {
      {"ctrl+shift+p", "[data-palette]"},
      {"ctrl+shift+n", R"([aria-modal="true"])"},
  };
  for (const auto& [keys, overlay] : overlays) {
    const std::string shown = "!!document.querySelector(" + Json(overlay).dump() + ")";
    ASSERT_TRUE(session_.pointer({"key", keys}));
    ASSERT_EQ(program_->until(shown, 20s), true) << keys;
    ASSERT_TRUE(session_.pointer({"key", "Escape"}));
    ASSERT_EQ(program_->until("!" + shown, 20s), true) << keys;
    EXPECT_EQ(program_->until(kInBar, 10s), true) << keys << ": " << program_->eval(kFocus);
    ASSERT_TRUE(session_.pointer({"type", "--delay", "20", "-"}));
  }
  EXPECT_EQ(program_->eval(R"(return document.querySelector("[data-terminal-search] input")?.value ?? null;)"), "qv--");
  ASSERT_TRUE(session_.pointer({"key", "Escape"}));
  ASSERT_EQ(program_->until(R"(!document.querySelector("[data-terminal-search]"))", 20s), true);
  EXPECT_EQ(program_->until(R"(document.activeElement?.classList.contains("xterm-helper-textarea"))", 10s), true)
      << program_->eval(kFocus);
  ASSERT_TRUE(session_.pointer({"type", "--delay", "20", "echo after-the-bar\n"}));
  EXPECT_FALSE(program_->wait_line("after-the-bar", 20s).is_null()) << program_->terminal("", 4);
}

// Keys typed right after Connect, before the new session exists, reach that session whole.
TEST_F(Workbench, KeysTypedRightAfterConnectReachTheNewSessionWhole) {
  std::string why;
  if (!quorvel::test::Sshd::available(&why)) GTEST_SKIP() << why;
  sshd_ = quorvel::test::Sshd::start();
  start();
  ASSERT_TRUE(program_->click(R"(button[aria-label="새 SSH 연결"])"));
  ASSERT_EQ(program_->until(R"(!!document.querySelector('[aria-modal="true"]'))", 20s), true);
  const Json fields = {{"Host", "127.0.0.1"},
                       {"Port", std::to_string(sshd_->port())},
                       {"Username", quorvel::test::Sshd::user()},
                       {"Password", quorvel::test::Sshd::password()}};
  program_->eval("const fields = " + fields.dump() + R"(;
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    for (const label of document.querySelectorAll('[role="dialog"] label')) {
      const name = label.querySelector("span")?.textContent;
      const input = label.querySelector("input");
      if (!input || !(name in fields)) continue;
      set.call(input, fields[name]);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    }
    return true;)");
  const std::string connect = R"([role="dialog"] button[type="submit"])";
  ASSERT_EQ(program_->until("!!document.querySelector(" + Json(connect).dump() + ")", 10s), true);
  click(on_screen(connect));
  ASSERT_TRUE(session_.pointer({"type", "--delay", "20", "echo early-keys\n"}));
  ASSERT_EQ(program_->until(R"(T.terminals().length === 1)", 60s), true) << program_->log();
  EXPECT_FALSE(program_->wait_line("early-keys", 30s).is_null()) << program_->terminal("", 4);
}

// The 16 colours in both themes, for the eye (the page tests measure them).
TEST_F(Workbench, TheSixteenTerminalColoursInBothThemes) {
  start();
  ASSERT_TRUE(program_->click(R"(button[aria-label="새 로컬 터미널"])"));
  ASSERT_FALSE(program_->wait_line("qv-prompt>").is_null()) << program_->log();
  focus_terminal();
  ASSERT_TRUE(session_.pointer(
      {"type", "--delay", "10",
       "clear; for r in '30 31 32 33 34 35 36 37' '90 91 92 93 94 95 96 97'; do for n in $r; do "
       "printf '\\033[%sm<%s>\\033[0m ' $n $n; done; echo; done; echo colours-done\n"}));
  ASSERT_FALSE(program_->wait_line("colours-done").is_null()) << program_->terminal("", 4);
  // The new terminal's notice lies over the first rows while it lasts.
  ASSERT_EQ(program_->until(R"(!document.querySelector("[data-notice]"))", 30s), true);
  screenshot("terminal-colours-dark.png");
  choose_light_theme_from_menu();
  ASSERT_EQ(program_->until(R"(document.documentElement.dataset.theme === "light")", 20s), true);
  screenshot("terminal-colours-light.png");
}

TEST_F(Workbench, ANewTerminalTellsItsShellOnlyTheFittedSizeAndDrawsThePromptWhole) {
  // The size the shell starts with, and each size a SIGWINCH brings, as `stty size` says.
  std::ofstream(session_.root() / "home/.bash_profile")
      << "PS1='qv-q> '\n"
         "echo \"start $(stty size)\" >> \"$HOME/sizes.txt\"\n"
         "trap 'echo \"winch $(stty size)\" >> \"$HOME/sizes.txt\"' WINCH\n";
  start();
  ASSERT_TRUE(program_->click(R"(button[aria-label="새 로컬 터미널"])"));
  const Json shown = program_->wait_line("qv-q>");
  ASSERT_TRUE(shown.is_object()) << program_->log();
  int prompt_row = -1;
  for (std::size_t i = 0; i < shown["lines"].size(); ++i) {
    if (shown["lines"][i].get<std::string>().starts_with("qv-q>")) prompt_row = static_cast<int>(i);
  }
  // What the view shows: its cells against its host.
  const auto measure = [&] {
    return program_->eval(R"JS(
    const root = document.querySelector("[data-terminal-session]");
    const host = root.querySelector(".qv-term-host");
    const screen = host.querySelector(".xterm-screen");
    // The emulator keeps its input element over the cursor's cell, one cell in size.
    const ta = host.querySelector(".xterm-helper-textarea");
    const b = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
    const st = getComputedStyle(host);
    const scrolled = [];
    for (let e = screen; e; e = e.parentElement) if (e.scrollLeft) scrolled.push(e.className);
    return { host: b(host), clip: b(root), screen: b(screen), scrolled,
             cell: { w: parseFloat(ta.style.width), h: parseFloat(ta.style.height) },
             pad: parseFloat(st.paddingLeft) + parseFloat(st.paddingRight) };)JS");
  };
  // The first fit waits for the font and a few frames, which a loaded machine stretches
  // past the prompt's arrival: wait until the screen is no wider than its host.
  program_->until(R"((() => {
    const host = document.querySelector("[data-terminal-session] .qv-term-host");
    const screen = host?.querySelector(".xterm-screen");
    if (!screen) return false;
    const st = getComputedStyle(host);
    return screen.getBoundingClientRect().width <=
           host.getBoundingClientRect().width - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight) + 0.5;
  })())");
  // The view's start-up ends with the size checks after its first fit; what they drew is
  // on the screen two frames later.
  ASSERT_EQ(program_->until("window.__quorvelTest.events('terminal-started').some((e) => e.detail.session === " +
                            shown["session"].dump() + ")"),
            true)
      << program_->log();
  program_->eval("return await window.__quorvelTest.frames(2);");
  const Json view = measure();
  const double cell_w = view["cell"]["w"].get<double>();
  const double screen_w = view["screen"]["right"].get<double>() - view["screen"]["left"].get<double>();
  const double screen_h = view["screen"]["bottom"].get<double>() - view["screen"]["top"].get<double>();
  const int cols = static_cast<int>(std::lround(screen_w / cell_w));
  const int rows = static_cast<int>(std::lround(screen_h / view["cell"]["h"].get<double>()));
  const double host_w = view["host"]["right"].get<double>() - view["host"]["left"].get<double>() - view["pad"].get<double>();
  const double host_h = view["host"]["bottom"].get<double>() - view["host"]["top"].get<double>();
  // The view is fitted: its columns fill the host's width, short of less than a cell and a
  // scroll bar, and its rows its height.
  ASSERT_GT(cols, 2) << view;
  EXPECT_LE(screen_w, host_w + 0.5) << view;
  EXPECT_LT(host_w - screen_w, cell_w + 20) << view;
  EXPECT_LE(screen_h, host_h + 0.5) << view;
  EXPECT_LT(host_h - screen_h, 2 * view["cell"]["h"].get<double>()) << view;

  // Every size the view sent reached the shell as that fitted size.
  const std::string seen = quorvel::test::read_text(session_.root() / "home/sizes.txt");
  std::printf("view %d x %d; sizes the shell saw (rows cols):\n%s", cols, rows, seen.c_str());
  std::istringstream lines(seen);
  std::vector<std::string> winches;
  std::string start_size;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("winch ")) winches.push_back(line.substr(6));
    if (line.starts_with("start ")) start_size = line.substr(6);
  }
  const std::string last = winches.empty() ? start_size : winches.back();
  int shell_rows = 0, shell_cols = 0;
  ASSERT_EQ(std::sscanf(last.c_str(), "%d %d", &shell_rows, &shell_cols), 2) << last;
  EXPECT_EQ(shell_cols, cols) << "the shell's last size " << last << " against the view " << view;
  EXPECT_EQ(shell_rows, rows) << "the shell's last size " << last << " against the view " << view;
  for (const auto& w : winches) EXPECT_EQ(w, last) << "a size the view never had: " << w;
  if (cols != 80) {
    EXPECT_NE(start_size, "24 80") << "the emulator's unfitted size reached the shell before its profile";
  }

  // The first prompt on screen: nothing scrolled aside, its first cell inside the view and
  // drawn with the same pixels as the fourth, the same letter.
  EXPECT_EQ(view["scrolled"], Json::array()) << view;
  EXPECT_GE(view["screen"]["left"].get<double>(), view["clip"]["left"].get<double>()) << view;
  // The notice of the new terminal, whose shadow falls on the prompt in a narrow window, has gone.
  ASSERT_EQ(program_->until(R"(!document.querySelector("[data-notice]"))", 30s), true);
  const auto image = read_rgb(screenshot("new-terminal-first-prompt.png"));
  ASSERT_TRUE(image);
  const double cell_h = screen_h / rows;
  const auto cell = [&](int col) {
    std::vector<unsigned char> out;
    const int x0 = static_cast<int>(std::lround(view["screen"]["left"].get<double>() + col * cell_w));
    const int y0 = static_cast<int>(std::lround(view["screen"]["top"].get<double>() + prompt_row * cell_h));
    for (int y = y0; y < y0 + static_cast<int>(cell_h); ++y) {
      for (int x = x0; x < x0 + static_cast<int>(cell_w); ++x) {
        const auto p = image->at(x, y);
        out.insert(out.end(), p.begin(), p.end());
      }
    }
    return out;
  };
  const auto first = cell(0), fourth = cell(3), blank = cell(cols - 1);
  EXPECT_NE(first, blank) << "no ink in the prompt's first cell";
  EXPECT_EQ(first, fourth) << "the prompt's first letter is not drawn as the same letter further on";
}

// More tabs than the strip shows: what WebKitGTK draws itself (an overlay scroll bar
// appears while the strip scrolls under the pointer) covers no part of a tab label. Right
// after a wheel scroll the strip's rows below the tabs are its own background across its
// width, and a click on the lowest part of a label switches to that tab, in both themes.
TEST_F(Workbench, OverflowingTabStripKeepsItsLabelsWholeAndClickableInBothThemes) {
  start();
  const std::string kStrip = R"JS(
    const strip = document.querySelector("[data-strip]");
    const s = strip.getBoundingClientRect();
    const tabs = [...strip.querySelectorAll("[data-tab]")].map((t) => {
      const l = t.querySelector("[data-tab-label]").getBoundingClientRect();
      return { id: t.dataset.tab, active: t.getAttribute("aria-selected") === "true",
               bottom: t.getBoundingClientRect().bottom,
               label: { left: l.left, right: l.right, top: l.top, bottom: l.bottom } };
    });
    return { overflow: strip.scrollWidth - strip.clientWidth, scrollLeft: strip.scrollLeft,
             left: s.left, right: s.left + strip.clientWidth, top: s.top, bottom: s.top + strip.clientHeight,
             boxBottom: s.bottom,
             height: s.height, clientHeight: strip.clientHeight, tabs };)JS";
  Json strip;
  for (std::size_t n = 1; n <= 12; ++n) {
    ASSERT_TRUE(program_->click(R"(button[aria-label="새 로컬 터미널"])"));
    ASSERT_EQ(program_->until("T.tabs().length === " + std::to_string(n)), true) << program_->log();
    strip = program_->eval(kStrip);
    // Well past the width: a few tabs are out of view.
    if (strip["overflow"].get<double>() > 150) break;
  }
  ASSERT_GT(strip["overflow"].get<double>(), 150) << strip;
  // No scroll bar takes room from the strip either.
  EXPECT_EQ(strip["clientHeight"].get<double>(), strip["height"].get<double>()) << strip;
  // The notices of the new terminals have gone, so nothing of the page lies over the strip.
  ASSERT_EQ(program_->until(R"(!document.querySelector("[data-notice]"))", 30s), true);

  for (const std::string theme : {"dark", "light"}) {
    if (theme == "light") {
      choose_light_theme_from_menu();
      ASSERT_EQ(program_->until("document.documentElement.dataset.theme === " + Json(theme).dump(), 20s), true);
    }
    // The wheel over the strip, as a user scrolls it, back to its start: an overlay scroll
    // bar shows while it scrolls and for a while after.
    const Json w = program_->window();
    const int sx = w["x"].get<int>() + static_cast<int>(strip["left"].get<double>() + 200);
    const int sy = w["y"].get<int>() + static_cast<int>(strip["top"].get<double>() + strip["height"].get<double>() / 2);
    ASSERT_TRUE(session_.pointer({"mousemove", "--sync", std::to_string(sx), std::to_string(sy)}));
    for (int turn = 0; turn < 60 && program_->eval(kStrip)["scrollLeft"] != 0; ++turn) {
      ASSERT_TRUE(session_.pointer({"click", "4"}));
    }
    ASSERT_EQ(program_->eval(kStrip)["scrollLeft"], 0) << program_->eval(kStrip);
    strip = program_->eval(kStrip);
    const auto image = read_rgb(screenshot("tabstrip-overflow-" + theme + ".png"));
    ASSERT_TRUE(image);

    // The rows between the tabs and the strip's bottom edge (where a scroll bar of either
    // kind is drawn) are one colour across the strip.
    double tabs_bottom = 0;
    for (const auto& t : strip["tabs"]) tabs_bottom = std::max(tabs_bottom, t["bottom"].get<double>());
    const int y0 = static_cast<int>(std::ceil(tabs_bottom)), y1 = static_cast<int>(strip["boxBottom"].get<double>());
    const int x0 = static_cast<int>(std::ceil(strip["left"].get<double>()));
    const int x1 = static_cast<int>(strip["right"].get<double>());
    ASSERT_GE(y1 - y0, 2) << strip;
    ASSERT_LE(static_cast<unsigned>(y1), image->height);
    const auto ground = image->at(x0, y1 - 1);
    int odd = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) odd += image->at(x, y) != ground ? 1 : 0;
    }
    EXPECT_EQ(odd, 0) << theme << ": pixels under the tabs that are not the strip's background, rows " << y0 << "-"
                      << y1 - 1;

    // A tab other than the active one, whole in view: its label's lowest row is the tab's,
    // and a click there selects it.
    const Json* target = nullptr;
    for (const auto& t : strip["tabs"]) {
      if (!t["active"].get<bool>() && t["label"]["left"].get<double>() >= strip["left"].get<double>() &&
          t["label"]["right"].get<double>() <= strip["right"].get<double>()) {
        target = &t;
        if (theme == "light") break;  // the first such tab; in the dark theme the last
      }
    }
    ASSERT_NE(target, nullptr) << strip;
    const std::string id = (*target)["id"];
    const Json& label = (*target)["label"];
    const int lx = static_cast<int>((label["left"].get<double>() + label["right"].get<double>()) / 2);
    const int ly = static_cast<int>(label["bottom"].get<double>()) - 2;
    EXPECT_EQ(program_->eval("return document.elementFromPoint(" + std::to_string(lx) + ", " + std::to_string(ly) +
                             ")?.closest('[data-tab]')?.dataset.tab ?? null;"),
              id)
        << strip;
    // Right after a wheel turn there and back, so any overlay bar would be showing.
    ASSERT_TRUE(session_.pointer({"mousemove", std::to_string(sx), std::to_string(sy), "click", "5", "click", "4",
                                  "mousemove",
                                  std::to_string(w["x"].get<int>() + lx), std::to_string(w["y"].get<int>() + ly),
                                  "click", "1"}));
    EXPECT_EQ(program_->until("T.activeTab()?.id === " + Json(id).dump(), 10s), true)
        << theme << " " << id << " " << program_->eval(kStrip);
  }
}

// A tab closed by its × with real pointer input: its place is held while the pointer stays
// on the strip, and a pointer that then goes straight off the strip (one move, from the
// place where the × was taken out) closes the tabs up.
TEST_F(Workbench, AClosedTabsPlaceIsGivenUpWhenThePointerGoesStraightOffTheStrip) {
  start();
  for (int n = 1; n <= 2; ++n) {
    program_->eval(R"JS(document.querySelector('button[aria-label="새 로컬 터미널"]').click(); return true;)JS");
    ASSERT_TRUE(eventually([&] { return program_->eval(R"JS(return document.querySelectorAll("[data-tab]").length;)JS") == n; }))
        << program_->log();
  }
  ASSERT_TRUE(eventually([&] {
    return program_->eval(R"JS(return document.querySelector("[data-notice]") === null;)JS") == true;
  }, 30s));
  const auto gaps = [&] { return program_->eval(R"JS(return document.querySelectorAll("[data-tab-gap]").length;)JS"); };
  const auto [x, y] = on_screen(R"([data-tab] button[aria-label="탭 닫기"])");
  click({x, y});
  ASSERT_TRUE(eventually([&] { return program_->eval(R"JS(return document.querySelectorAll("[data-tab]").length;)JS") == 1; }))
      << program_->log();
  EXPECT_EQ(gaps(), 1);
  const auto [tx, ty] = on_screen("[data-terminal]");
  ASSERT_TRUE(session_.pointer({"mousemove", std::to_string(tx), std::to_string(ty)}));
  EXPECT_TRUE(eventually([&] { return gaps() == 0; }, 20s)) << "the closed tab's place is still held";
}

}  // namespace


// The whole program on a desktop (Xvfb with a window manager): the workbench page in
// WebKitGTK, its own title bar driving the window with real pointer input, closing it
// ending the program, and its layout record kept in web storage across a restart.
#include "desktop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace {

using namespace quorvel::test::desktop;
namespace fs = std::filesystem;

// The first terminal's screen and scrollback as plain lines, whatever renderer draws it
// (the WebGL one has no text in the document): through the serializer the view hands to
// the workbench, found on React's fiber of the view's element.
const std::string kScreenLines = R"JS(
  const screenLines = () => {
    const el = document.querySelector("[data-terminal-session]");
    const key = el && Object.keys(el).find((k) => k.startsWith("__reactFiber$"));
    for (let f = key ? el[key] : null; f; f = f.return) {
      const serialize = f.memoizedProps?.serializeRef?.current;
      if (typeof serialize !== "function") continue;
      return (serialize() ?? "").replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "").split(/\r?\n/).map((l) => l.trimEnd());
    }
    return null;
  };
)JS";

class Workbench : public ::testing::Test {
 protected:
  // The local shell is bash as a login shell: the system profile sets its own prompt, and
  // of the home folder's files it reads ~/.bash_profile (not ~/.bashrc), so that is where
  // the test's prompt goes.
  Workbench() : session_(true) {
    session_.extra_env()["SHELL"] = "/bin/bash";
    std::ofstream(session_.root() / "home/.bash_profile") << "PS1='qv-prompt> '\n";
  }
  void start() {
    program_ = std::make_unique<Program>(session_);
    ASSERT_TRUE(program_->ready()) << program_->log();
    program_->wait_page();
  }
  Json main_window() {
    for (const auto& w : program_->windows()) {
      if (w["label"] == "main") return w;
    }
    return nullptr;
  }
  // The centre of the first element matching `selector`, in screen pixels, and a point
  // `dx` in from its left edge.
  std::pair<int, int> on_screen(const std::string& selector, int dx = -1) {
    const Json r = program_->eval("const e = document.querySelector(" + Json(selector).dump() +
                                  "); if (!e) return null; const b = e.getBoundingClientRect();"
                                  " return [b.left, b.top, b.width, b.height];");
    if (!r.is_array()) throw std::runtime_error("no element " + selector);
    const Json w = main_window();
    const int x = w["x"].get<int>() + static_cast<int>(r[0].get<double>()) +
                  (dx >= 0 ? dx : static_cast<int>(r[2].get<double>() / 2));
    const int y = w["y"].get<int>() + static_cast<int>(r[1].get<double>() + r[3].get<double>() / 2);
    return {x, y};
  }
  // Press at `from`, move by (dx, dy) in two steps, release.
  void drag(std::pair<int, int> from, int dx, int dy) {
    const auto [x, y] = from;
    ASSERT_TRUE(session_.pointer({"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.3", "mousedown",
                                  "1", "sleep", "1.5", "mousemove", std::to_string(x + dx / 2),
                                  std::to_string(y + dy / 2), "sleep", "0.3", "mousemove", std::to_string(x + dx),
                                  std::to_string(y + dy), "sleep", "0.8", "mouseup", "1"}));
  }
  void click(std::pair<int, int> at) {
    ASSERT_TRUE(session_.pointer({"mousemove", std::to_string(at.first), std::to_string(at.second), "sleep", "0.3",
                                  "click", "1"}));
  }
  void screenshot(const std::string& name) {
    const char* build = std::getenv("QUORVEL_BUILD_DIR");
    const fs::path dir = fs::path(build ? build : session_.root().string()) / "shell-screenshots";
    fs::create_directories(dir);
    const fs::path png = dir / name;
    fs::remove(png);
    // The WebGL renderer draws on animation frames: the snapshot waits for two, so the
    // terminal's canvas holds what the page shows.
    program_->eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    program_->call({{"op", "snapshot"}, {"path", png.string()}});
    ASSERT_TRUE(fs::exists(png));
    EXPECT_GT(fs::file_size(png), 5000u) << png;
  }
  Session session_;
  std::unique_ptr<Program> program_;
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
  ASSERT_TRUE(eventually([&] {
    return program_->eval(R"JS(return document.querySelector("[data-terminal-session] .xterm") !== null;)JS") == true;
  })) << program_->log();
  Json prompt;
  const auto has_prompt = [](const Json& lines) {
    return lines.is_array() && std::any_of(lines.begin(), lines.end(), [](const Json& l) {
             return l.get<std::string>().starts_with("qv-prompt>");
           });
  };
  EXPECT_TRUE(eventually([&] {
    prompt = program_->eval(kScreenLines + "return screenLines();");
    return has_prompt(prompt);
  }, 120s)) << prompt << program_->log();
  // Keys go where the page has its focus: the terminal's input, once it is clicked.
  ASSERT_TRUE(eventually([&] {
    click(on_screen("[data-terminal-session]"));
    return program_->eval(R"JS(
      await new Promise((r) => setTimeout(r, 300));
      return document.activeElement?.classList.contains("xterm-helper-textarea") === true && document.hasFocus();)JS") == true;
  }, 30s)) << program_->eval("return [document.activeElement?.className, document.hasFocus()];");
  const fs::path typed = session_.root() / "typed.txt";
  // Keys typed before the shell reads them can be lost with the terminal's start-up: a
  // few tries, each a whole line that only writes the file.
  bool written = false;
  for (int attempt = 0; attempt < 3 && !written; ++attempt) {
    ASSERT_TRUE(session_.pointer({"type", "--delay", "30", "echo qv-$((6*7)) > " + typed.string() + "\n"}));
    written = eventually([&] { return quorvel::test::read_text(typed) == "qv-42\n"; }, 15s);
  }
  ASSERT_TRUE(written) << quorvel::test::read_text(typed) << program_->log();
  // The typed line is on the terminal's screen after the prompt.
  const Json echoed = program_->eval(kScreenLines + "return screenLines();");
  EXPECT_NE(std::find(echoed.begin(), echoed.end(), "qv-prompt> echo qv-$((6*7)) > " + typed.string()), echoed.end())
      << echoed;
  screenshot("workbench-dark.png");
  program_->eval(R"JS(document.documentElement.setAttribute("data-theme", "light");
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;)JS");
  EXPECT_EQ(program_->eval(R"JS(return getComputedStyle(document.querySelector('[data-region="titleBar"]')).backgroundColor;)JS"),
            "rgb(221, 221, 221)");
  screenshot("workbench-light.png");
  program_->eval(R"JS(document.documentElement.removeAttribute("data-theme"); return true;)JS");

  // A drag on the title bar's free area moves the window.
  const Json before = main_window();
  drag(on_screen(R"([data-region="palette"])", 8), 150, 40);
  ASSERT_TRUE(eventually([&] {
    const Json w = main_window();
    return w["x"] == before["x"].get<int>() + 150 && w["y"] == before["y"].get<int>() + 40;
  }, 20s)) << before << main_window();

  // A drag on the bottom-right corner zone resizes it (the screen is 1000 px high).
  drag(on_screen(R"([data-edge="SouthEast"])"), 120, 90);
  ASSERT_TRUE(eventually([&] {
    const Json w = main_window();
    return w["width"] == before["width"].get<int>() + 120 && w["height"] == before["height"].get<int>() + 90;
  }, 20s)) << before << main_window();

  // The maximise button follows the window's state.
  click(on_screen(R"(button[aria-label="최대화"])"));
  ASSERT_TRUE(eventually([&] { return main_window()["maximized"] == true; }, 20s)) << main_window();
  ASSERT_TRUE(eventually([&] {
    return program_->eval(R"JS(return document.querySelector('button[aria-label="이전 크기로 복원"]') !== null;)JS") == true;
  })) << "the restore label never showed";
  click(on_screen(R"(button[aria-label="이전 크기로 복원"])"));
  ASSERT_TRUE(eventually([&] { return main_window()["maximized"] == false; }, 20s)) << main_window();

  // The layout record: the left sidebar closed by its activity button, saved shortly after.
  const Json closed = program_->eval(R"JS(
    const active = document.querySelector('[data-region="activityBar"] button[aria-pressed="true"]');
    if (!active) return "no active panel";
    active.click();
    for (let i = 0; i < 200; i++) {
      const saved = JSON.parse(localStorage.getItem("quorvel-workbench") ?? "{}");
      if (saved.leftSidebarOpen === false) return saved;
      await new Promise((r) => setTimeout(r, 25));
    }
    return localStorage.getItem("quorvel-workbench");)JS");
  ASSERT_TRUE(closed.is_object()) << closed;

  // Minimised through its button; then closed through its button, which ends the program.
  click(on_screen(R"(button[aria-label="최소화"])"));
  ASSERT_TRUE(eventually([&] {
    return program_->eval(R"JS(return await window.__QUORVEL__.invoke("plugin:window|is_minimized", {});)JS") == true;
  }, 20s));
  program_->start(R"JS(document.querySelector('button[aria-label="닫기"]').click();)JS");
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
  program_->eval(R"JS(document.querySelector('button[aria-label="새 로컬 터미널"]').click(); return true;)JS");
  ASSERT_TRUE(eventually([&] {
    return program_->eval(R"JS(return document.querySelectorAll("[data-tab]").length;)JS") == 1;
  })) << program_->log();
  for (const std::string theme : {"dark", "light"}) {
    program_->eval(R"JS(document.querySelector('button[aria-label="설정"]').click(); return true;)JS");
    ASSERT_TRUE(eventually([&] {
      return program_->eval(R"JS(return document.querySelector("#settings-font-family") !== null;)JS") == true;
    })) << program_->log();
    // The light theme through the View menu's theme item, as a user switches it.
    if (theme == "light") {
      program_->eval(R"JS(
        document.querySelector("[data-menu=view]").click();
        await new Promise((r) => setTimeout(r, 300));
        [...document.querySelectorAll("[role=menuitem]")].find((e) => e.textContent.includes("라이트"))?.click();
        return true;)JS");
    }
    ASSERT_TRUE(eventually([&] {
      return program_->eval("return document.documentElement.dataset.theme;") == theme;
    }, 20s)) << theme;
    check("settings " + theme);
    screenshot("settings-selects-" + theme + ".png");
    program_->eval(R"JS(
      const ports = document.querySelector('button[aria-pressed][aria-label="포트 포워딩"]');
      if (ports.getAttribute("aria-pressed") !== "true") ports.click();
      await new Promise((r) => setTimeout(r, 300));
      document.querySelector('[data-panel="ports"] button[title="포트 포워드"]').click();
      return true;)JS");
    ASSERT_TRUE(eventually([&] {
      return program_->eval(R"JS(return document.querySelector('[role="dialog"] select') !== null;)JS") == true;
    })) << program_->log();
    check("port-forward dialog " + theme);
    screenshot("forward-dialog-selects-" + theme + ".png");
    program_->call({{"op", "key"}, {"key", "Escape"}});
    ASSERT_TRUE(eventually([&] {
      return program_->eval(R"JS(return document.querySelector('[role="dialog"]') === null;)JS") == true;
    }));
  }
}

}  // namespace

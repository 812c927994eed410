// The whole program on a desktop: a tab torn off into a mini window and merged back,
// the mini window's close button, and closing the main window over a running shell
// (the confirmation, then the layout saved and read at the next start), and the main
// window's size, state and theme canvas across starts, down to the first frames on screen.
#include "desktop.hpp"

#include "capture/screenshot.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace {

using namespace quorvel::test::desktop;
namespace fs = std::filesystem;

// What a user sees in the first frames of a window: from the moment a top-level window maps
// until told to stop, the screen where the mapped windows are is taken over and over.
class FrameWatch {
 public:
  // `foreign`: colours that must not fill the window, such as the other theme's canvas.
  explicit FrameWatch(const std::string& display, std::vector<std::uint32_t> foreign = {})
      : display_(display), foreign_(std::move(foreign)) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no X connection to " + display);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    std::free(xcb_request_check(c_, xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &mask)));
    thread_ = std::thread([this] { run(); });
  }
  ~FrameWatch() {
    stop();
    xcb_disconnect(c_);
  }
  // Ends after `more` further frames, so the page's own first frames are among those looked at.
  void stop(int more = 0) {
    if (!thread_.joinable()) return;
    stop_after_ = frames_.load() + 1 + more;
    stopping_ = true;
    // Wakes the watcher if it still waits for a window to map.
    xcb_connection_t* waker = xcb_connect(display_of().c_str(), nullptr);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = root_;
    xcb_send_event(waker, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&ev));
    xcb_flush(waker);
    thread_.join();
    xcb_disconnect(waker);
  }
  int frames() const { return frames_; }
  // Frames in which a window showed something other than the black root.
  int window_frames() const { return window_frames_; }
  // Frames with any pixel of the toolkit's light default window colour, #F6F5F4.
  int light_frames() const { return light_frames_; }
  // Frames in which one of the foreign colours filled a tenth of a window or more.
  int foreign_frames() const { return foreign_frames_; }
  // The earliest frame that showed a window: the whole screen, the rest black.
  const quorvel::core::capture::RgbaImage& first_window() const { return first_window_; }

 private:
  struct Rect {
    std::int16_t x, y;
    std::uint16_t w, h;
  };
  std::string display_of() const { return display_; }
  void handle(xcb_generic_event_t* e) {
    switch (e->response_type & 0x7f) {
      case XCB_MAP_NOTIFY: {
        const auto* m = reinterpret_cast<xcb_map_notify_event_t*>(e);
        if (auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, m->window), nullptr)) {
          if (g->width > 100 && g->height > 100) mapped_[m->window] = Rect{g->x, g->y, g->width, g->height};
          std::free(g);
        }
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        const auto* m = reinterpret_cast<xcb_configure_notify_event_t*>(e);
        if (auto it = mapped_.find(m->window); it != mapped_.end()) it->second = Rect{m->x, m->y, m->width, m->height};
        break;
      }
      case XCB_UNMAP_NOTIFY:
        mapped_.erase(reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window);
        break;
      default:
        break;
    }
    std::free(e);
  }
  void run() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const xcb_screen_t* s = xcb_setup_roots_iterator(setup).data;
    while (!stopping_ || frames_ < stop_after_) {
      // Nothing on screen yet: wait for the next event (a window mapping, or stop()).
      if (mapped_.empty()) {
        xcb_generic_event_t* e = xcb_wait_for_event(c_);
        if (e == nullptr) break;
        handle(e);
        if (mapped_.empty()) {
          if (stopping_) break;
          continue;
        }
      }
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) handle(e);
      if (mapped_.empty()) continue;
      bool shows = false, light = false, foreign = false;
      std::vector<std::pair<Rect, xcb_get_image_reply_t*>> shots;
      for (const auto& [id, r] : mapped_) {
        // Clipped to the screen: a window partly off it is taken where it shows.
        const int x0 = std::max<int>(r.x, 0), y0 = std::max<int>(r.y, 0);
        const int x1 = std::min<int>(r.x + r.w, s->width_in_pixels), y1 = std::min<int>(r.y + r.h, s->height_in_pixels);
        if (x1 <= x0 || y1 <= y0) continue;
        const Rect clip{static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0), static_cast<std::uint16_t>(x1 - x0),
                        static_cast<std::uint16_t>(y1 - y0)};
        auto* img = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, clip.x, clip.y, clip.w, clip.h, ~0u), nullptr);
        if (img == nullptr) continue;
        // 24-bit depth in 32-bit units, 0x00RRGGBB.
        const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(img));
        std::size_t drawn = 0;
        std::vector<std::size_t> foreign_px(foreign_.size());
        const std::size_t n = std::size_t(clip.w) * clip.h;
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t rgb = px[i] & 0xffffff;
          light = light || rgb == 0xf6f5f4;
          drawn += rgb != 0;
          for (std::size_t k = 0; k < foreign_.size(); ++k) foreign_px[k] += rgb == foreign_[k];
        }
        for (std::size_t count : foreign_px) foreign = foreign || count >= n / 10;
        shows = shows || drawn > 100 * 100;
        shots.emplace_back(clip, img);
      }
      if (light) ++light_frames_;
      if (foreign) ++foreign_frames_;
      if (shows) ++window_frames_;
      if (shows && first_window_.pixels.empty()) keep(s->width_in_pixels, s->height_in_pixels, shots);
      for (auto& [r, img] : shots) std::free(img);
      ++frames_;
    }
  }
  void keep(int width, int height, const std::vector<std::pair<Rect, xcb_get_image_reply_t*>>& shots) {
    first_window_.width = width;
    first_window_.height = height;
    first_window_.pixels.assign(std::size_t(width) * height * 4, 0);
    for (std::size_t i = 3; i < first_window_.pixels.size(); i += 4) first_window_.pixels[i] = 0xff;
    for (const auto& [r, img] : shots) {
      const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(img));
      for (int y = 0; y < r.h; ++y) {
        for (int x = 0; x < r.w; ++x) {
          const std::uint32_t p = px[std::size_t(y) * r.w + x];
          auto* out = &first_window_.pixels[(std::size_t(r.y + y) * width + r.x + x) * 4];
          out[0] = (p >> 16) & 0xff;
          out[1] = (p >> 8) & 0xff;
          out[2] = p & 0xff;
        }
      }
    }
  }

  std::string display_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::map<xcb_window_t, Rect> mapped_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> stop_after_{0};
  std::vector<std::uint32_t> foreign_;
  std::atomic<int> frames_{0}, window_frames_{0}, light_frames_{0}, foreign_frames_{0};
  quorvel::core::capture::RgbaImage first_window_;
};

class Windows : public ::testing::Test {
 protected:
  Windows() : session_(true) { session_.extra_env()["PS1"] = "qv-prompt> "; }
  void start() {
    program_ = std::make_unique<Program>(session_);
    ASSERT_TRUE(program_->ready()) << program_->log();
    program_->wait_page();
  }
  std::string mini_label() {
    for (const auto& w : program_->windows()) {
      const auto l = w["label"].get<std::string>();
      if (l.rfind("mini-", 0) == 0) return l;
    }
    return {};
  }
  std::pair<int, int> on_screen(const std::string& selector, const std::string& label = "main") {
    const Json r = program_->eval("const e = document.querySelector(" + Json(selector).dump() +
                                      "); if (!e) return null; const b = e.getBoundingClientRect();"
                                      " return [b.left, b.top, b.width, b.height];",
                                  label);
    if (!r.is_array()) throw std::runtime_error("no element " + selector);
    const Json w = program_->window(label);
    return {w["x"].get<int>() + static_cast<int>(r[0].get<double>() + r[2].get<double>() / 2),
            w["y"].get<int>() + static_cast<int>(r[1].get<double>() + r[3].get<double>() / 2)};
  }
  void click(std::pair<int, int> at) { ASSERT_TRUE(session_.click(at)); }
  // The View menu's theme item, as a user switches it.
  void switch_theme(const std::string& to) {
    ASSERT_TRUE(program_->click("[data-menu=view]", 20s)) << program_->log();
    program_->hook(R"(T.click("[role=menuitem]", "테마:", 20000))");
    ASSERT_EQ(program_->until("document.documentElement.dataset.theme === " + Json(to).dump(), 20s), true) << to;
  }
  // The main window's canvas becomes `color` within `limit`.
  bool shows_canvas(const std::string& color, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return program_->window("main")["background"] == color; }, limit);
  }
  Json tab_ids() {
    return program_->eval(R"JS(return [...document.querySelectorAll("[data-tab]")].map((t) => t.getAttribute("data-tab"));)JS");
  }
  void open_local(std::size_t tabs) {
    program_->eval(R"JS(document.querySelector('button[aria-label="새 로컬 터미널"]').click(); return true;)JS");
    ASSERT_TRUE(eventually([&] { return tab_ids().size() == tabs; })) << program_->log();
  }
  // Types a line where the X focus is until `file` holds `want` (keys sent before the
  // shell reads them can be lost with its start-up).
  void type_until(const std::string& line, const fs::path& file, const std::string& want) {
    bool written = false;
    for (int attempt = 0; attempt < 3 && !written; ++attempt) {
      ASSERT_TRUE(session_.pointer({"type", "--delay", "30", line + "\n"}));
      written = eventually([&] { return quorvel::test::read_text(file) == want; }, 15s);
    }
    ASSERT_TRUE(written) << quorvel::test::read_text(file) << program_->log();
  }
  // The tab dragged well below the strip with real pointer input.
  void tear_off(const std::string& tab_id) {
    const auto [x, y] = on_screen("[data-tab=" + Json(tab_id).dump() + "]");
    // Each step waits for the page to show it: the dragged tab's label once the drag has
    // started, and that label marked as a tear-off once the pointer is well off the strip.
    ASSERT_TRUE(session_.pointer({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1", "mousemove",
                                  std::to_string(x), std::to_string(y + 20)}));
    ASSERT_EQ(program_->until(R"(!!document.querySelector("[data-drag-label]"))", 20s), true) << "no drag started";
    ASSERT_TRUE(session_.pointer({"mousemove", std::to_string(x + 60), std::to_string(y + 220)}));
    const std::string outside = R"JS(document.querySelector("[data-drag-label]")?.style.transform === "scale(1.05)")JS";
    ASSERT_EQ(program_->until(outside, 20s), true) << "the drag never left the strip";
    ASSERT_TRUE(session_.pointer({"mouseup", "1"}));
    ASSERT_TRUE(eventually([&] { return !mini_label().empty(); }, 30s)) << program_->log();
    // A script sent while the window still loads its first document never answers.
    ASSERT_TRUE(eventually([&] {
      const Json w = program_->window(mini_label());
      return w["uri"] == "quorvel://localhost/src/mini-window.html" && w["loading"] == false;
    }));
    program_->wait_page(mini_label());
  }
  Session session_;
  std::unique_ptr<Program> program_;
};

TEST_F(Windows, TornOffTabTypesInItsMiniWindowAndMergesBackOnce) {
  start();
  open_local(1);
  open_local(2);
  const std::string torn = tab_ids()[0];
  const std::string sid = torn.substr(std::string("terminal-").size());
  tear_off(torn);
  const std::string mini = mini_label();
  ASSERT_TRUE(eventually([&] { return tab_ids().size() == 1; })) << tab_ids();

  // The mini window's page shows the session's terminal and takes typing.
  ASSERT_TRUE(eventually([&] {
    return program_->eval(R"JS(return document.querySelector(`[data-terminal-session] .xterm`) !== null;)JS", mini) == true;
  })) << program_->log();
  const Json shown = program_->eval(R"JS(return {
      title: document.querySelector('[data-region="title"]').textContent,
      session: document.querySelector("[data-terminal-session]").getAttribute("data-terminal-session"),
      buttons: [...document.querySelectorAll('[data-region="windowControls"] button')].map((b) => b.getAttribute("aria-label")),
      doc: document.title };)JS", mini);
  EXPECT_EQ(shown["session"], sid) << shown;
  EXPECT_EQ(shown["buttons"], (Json{"메인 창으로 병합", "최소화", "최대화", "닫기"})) << shown;
  EXPECT_EQ(shown["doc"], "Quorvel - Mini Window");
  EXPECT_TRUE(shown["title"].get<std::string>().rfind("Local: ", 0) == 0) << shown;
  // One real click gives the terminal the focus.
  click(on_screen("[data-terminal-session]", mini));
  ASSERT_EQ(program_->until(R"(document.activeElement?.classList.contains("xterm-helper-textarea") === true &&
                               document.hasFocus())",
                            30s, mini),
            true)
      << program_->eval("return [document.activeElement?.className, document.hasFocus()];", mini);
  const fs::path typed = session_.root() / "mini.txt";
  type_until("echo mini-$((6*7)) > " + typed.string(), typed, "mini-42\n");

  // "병합": the tab is back in the main window within a second, the mini window gone.
  const auto asked = std::chrono::steady_clock::now();
  program_->start(R"JS(document.querySelector('button[aria-label="메인 창으로 병합"]').click();)JS", mini);
  ASSERT_TRUE(eventually([&] { return tab_ids().size() == 2; }, 10s)) << tab_ids();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << "merged within a second (plus the probe's round trips)";
  EXPECT_EQ(tab_ids()[1], torn);
  EXPECT_EQ(program_->eval(R"JS(return document.querySelector('[role="tab"][aria-selected="true"]').getAttribute("data-tab");)JS"), torn);
  ASSERT_TRUE(eventually([&] { return program_->window(mini).is_null(); }, 10s));

  // A second merge request for the same tab adds nothing: with the other tab in front,
  // the page has taken the request once another tab is in front, which is the merged one.
  const std::string selected =
      R"JS(document.querySelector('[role="tab"][aria-selected="true"]')?.getAttribute("data-tab"))JS";
  const Json first = tab_ids()[0];
  program_->eval(R"JS(document.querySelector("[data-tab]").click(); return true;)JS");
  ASSERT_EQ(program_->until(selected + " === " + first.dump(), 30s), true) << tab_ids();
  program_->eval("await window.__QUORVEL__.invoke('request_merge_to_main', {windowId: 'mini-gone', tabId: " +
                 Json(torn).dump() + ", tabData: {type: 'terminal', sessionId: " + Json(sid).dump() +
                 ", label: 'again'}}); return true;");
  ASSERT_EQ(program_->until(selected + " !== " + first.dump(), 30s), true) << tab_ids();
  EXPECT_EQ(tab_ids().size(), 2u) << tab_ids();
  EXPECT_EQ(program_->eval("return " + selected + ";"), torn);

  // Torn off again and closed with "닫기": the session ends with its window.
  tear_off(torn);
  const std::string second = mini_label();
  ASSERT_TRUE(eventually([&] {
    return program_->eval(R"JS(return document.querySelector('button[aria-label="닫기"]') !== null;)JS", second) == true;
  }));
  program_->start(R"JS(document.querySelector('button[aria-label="닫기"]').click();)JS", second);
  // On failure: whether the session went (the page got past its closeSession) and whether
  // a second close_window closes the window (the first one was lost or never asked).
  const auto stuck = [&] {
    const Json w = program_->window(second), ids = program_->invoke("list_sessions");
    const Json again = program_->invoke("close_window", {{"windowId", second}});
    const bool gone = eventually([&] { return program_->window(second).is_null(); }, 5s);
    return "window " + w.dump() + "\nsessions " + ids.dump() + "\nclose_window again " + again.dump() +
           (gone ? " closed it" : " left it open") + "\nlog:\n" + program_->log();
  };
  ASSERT_TRUE(eventually([&] { return program_->window(second).is_null(); }, 20s)) << stuck();
  ASSERT_TRUE(eventually([&] {
    const Json ids = program_->eval(R"JS(return (await window.__QUORVEL__.invoke("list_sessions", {})).map((s) => s.id);)JS");
    return std::find(ids.begin(), ids.end(), Json(sid)) == ids.end();
  }, 20s)) << program_->log();
  EXPECT_EQ(tab_ids().size(), 1u) << tab_ids();
}

TEST_F(Windows, ClosingOverARunningShellAsksThenSavesTheLayoutForTheNextStart) {
  start();
  open_local(1);
  program_->eval(R"JS(document.querySelector('[data-activity="settings"], button[aria-label="설정"]').click(); return true;)JS");
  ASSERT_TRUE(eventually([&] { return tab_ids().size() == 2; })) << tab_ids();
  const Json tabs = tab_ids();

  auto ask_close = [&] {
    program_->call({{"op", "close"}});
    Json shown;
    EXPECT_TRUE(eventually([&] {
      shown = program_->call({{"op", "dialogs"}});
      return !shown.empty();
    }, 20s)) << program_->log();
    return shown;
  };
  Json shown = ask_close();
  ASSERT_EQ(shown.size(), 1u) << shown;
  EXPECT_EQ(shown[0]["title"], "종료 확인");
  EXPECT_EQ(shown[0]["type"], "warning");
  EXPECT_EQ(shown[0]["text"], "활성 로컬 터미널 1개가 실행 중입니다.\n앱을 종료하시겠습니까?");
  EXPECT_EQ(shown[0]["buttons"], (Json{"취소", "종료"})) << shown;
  program_->call({{"op", "dialog_press"}, {"button", "취소"}});
  // The close asked right after is what shows that 취소 kept the window: a window on its
  // way out asks nothing more.
  ASSERT_TRUE(eventually([&] { return program_->call({{"op", "dialogs"}}).empty(); }, 20s)) << program_->log();
  ASSERT_FALSE(program_->window("main").is_null()) << "취소 keeps the window";
  EXPECT_TRUE(program_->child().running());

  const auto layout_files = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(session_.root() / "data")) {
      if (e.path().filename() == "window-layout.json") found.push_back(e.path());
    }
    return found;
  };
  EXPECT_TRUE(layout_files().empty());

  shown = ask_close();
  ASSERT_EQ(shown.size(), 1u) << shown;
  program_->call({{"op", "dialog_press"}, {"button", "종료"}});
  ASSERT_EQ(program_->child().wait_exit(60s), 0) << program_->log();
  const auto files = layout_files();
  ASSERT_EQ(files.size(), 1u);
  const Json saved = Json::parse(quorvel::test::read_text(files[0]));
  ASSERT_EQ(saved["windows"].size(), 1u) << saved;
  EXPECT_EQ(saved["windows"][0]["id"], "main");
  EXPECT_EQ(saved["windows"][0]["tabs"], Json::array({tabs[0]})) << saved;
  EXPECT_EQ(saved["windows"][0]["active_tab_id"], "settings") << saved;
  EXPECT_EQ(saved["active_window_id"], "main");
  EXPECT_TRUE(saved["saved_at"].get<std::string>().ends_with("Z")) << saved;

  // The next start reads it (and only logs it).
  start();
  const Json read = program_->eval(R"JS(
    return await window.__QUORVEL__.invoke("load_window_layout", {});)JS");
  EXPECT_EQ(read["windows"][0]["tabs"], Json::array({tabs[0]})) << read;
  EXPECT_EQ(tab_ids().size(), 0u) << "nothing is restored from it";
}

TEST_F(Windows, RestartBringsTheMainWindowBackAtItsSizeAndMaximised) {
  const auto sized = [&](int width, int height) {
    Json w = program_->window("main");
    return w["width"] == width && w["height"] == height;
  };
  start();
  ASSERT_TRUE(eventually([&] { return program_->window("main")["visible"] == true; }));
  EXPECT_EQ(program_->window("main")["width"], 800) << program_->window("main");
  // Before its page has drawn, the window shows the page's dark canvas, not a white view.
  EXPECT_EQ(program_->window("main")["background"], "#0b1220");
  program_->call({{"op", "resize"}, {"width", 1200}, {"height", 800}});
  ASSERT_TRUE(eventually([&] { return sized(1200, 800); }, 20s)) << program_->window("main");
  program_->call({{"op", "close"}});
  ASSERT_EQ(program_->child().wait_exit(60s), 0) << program_->log();

  start();
  ASSERT_TRUE(eventually([&] { return sized(1200, 800); }, 20s)) << program_->window("main");
  EXPECT_EQ(program_->window("main")["maximized"], false);
  // A terminal at that width, with the side panel as stored, is at least 80 columns.
  open_local(1);
  int cols = 0;
  ASSERT_TRUE(eventually([&] {
    const Json t = program_->eval(R"JS(return document.querySelector("[data-terminal-size]")?.textContent ?? "";)JS");
    cols = std::atoi(t.get<std::string>().c_str());
    return cols > 0;
  }, 20s));
  EXPECT_GE(cols, 80);

  program_->eval(R"JS(document.querySelector('button[aria-label="최대화"]').click(); return true;)JS");
  ASSERT_TRUE(eventually([&] { return program_->window("main")["maximized"] == true; }, 20s))
      << program_->window("main");
  program_->call({{"op", "close"}});
  ASSERT_TRUE(eventually([&] { return !program_->call({{"op", "dialogs"}}).empty(); }, 20s)) << program_->log();
  program_->call({{"op", "dialog_press"}, {"button", "종료"}});
  ASSERT_EQ(program_->child().wait_exit(60s), 0) << program_->log();

  start();
  ASSERT_TRUE(eventually([&] { return program_->window("main")["maximized"] == true; }, 20s))
      << program_->window("main");
  EXPECT_GT(program_->window("main")["width"].get<int>(), 1200) << program_->window("main");
  // Restored from there, it has the size it had before it was maximised. The page offers
  // the restore button once it has heard the window is maximised, which can come later.
  ASSERT_TRUE(program_->click(R"(button[aria-label="이전 크기로 복원"])", 20s)) << program_->log();
  ASSERT_TRUE(eventually([&] {
    Json w = program_->window("main");
    return w["maximized"] == false && w["width"] == 1200;
  }, 20s)) << program_->window("main");
  EXPECT_EQ(program_->window("main")["height"], 800);
}

// The theme is the page's, kept in its web storage: the shell keeps the canvas colour the
// page applied, so a restart paints the chosen theme's canvas before the page has run, in
// both directions, and a torn record falls back to the dark one.
TEST_F(Windows, RestartPaintsTheChosenThemesCanvasBeforeThePageRuns) {
  const auto restart = [&] {
    program_->call({{"op", "close"}});
    ASSERT_EQ(program_->child().wait_exit(60s), 0) << program_->log();
    start();
  };
  start();
  EXPECT_EQ(program_->window("main")["first_background"], "#0b1220") << program_->window("main");
  ASSERT_TRUE(eventually([&] { return program_->eval("return document.documentElement.dataset.theme;") == "dark"; }));

  // On failure: what the page and the record hold, and whether the command itself, asked
  // again, paints the window and how long it takes.
  const fs::path record = session_.root() / "data/dev.quorvel.app/window-canvas.json";
  const auto unpainted = [&](const std::string& color) {
    const Json w = program_->window("main");
    const Json page = program_->eval(
        R"JS(return [document.documentElement.dataset.theme, getComputedStyle(document.documentElement).getPropertyValue("--bg-canvas").trim()];)JS");
    const std::string held = quorvel::test::read_text(record);
    const auto asked = std::chrono::steady_clock::now();
    const Json again = program_->invoke("save_window_canvas", {{"color", color}});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    const bool painted = shows_canvas(color, 5s);
    return "window " + w.dump() + "\npage " + page.dump() + "\nrecord " + held + "\nsave_window_canvas again " +
           again.dump() + " in " + std::to_string(took.count()) + " ms, " + (painted ? "painted" : "not painted") +
           "\nlog:\n" + program_->log();
  };
  switch_theme("light");
  // The open window follows at once.
  ASSERT_TRUE(shows_canvas("#f5f7fa")) << unpainted("#f5f7fa");
  restart();
  EXPECT_EQ(program_->window("main")["first_background"], "#f5f7fa") << program_->window("main");
  EXPECT_EQ(program_->eval("return document.documentElement.dataset.theme;"), "light");
  EXPECT_EQ(program_->window("main")["background"], "#f5f7fa");

  switch_theme("dark");
  ASSERT_TRUE(shows_canvas("#0b1220")) << unpainted("#0b1220");
  restart();
  EXPECT_EQ(program_->window("main")["first_background"], "#0b1220") << program_->window("main");

  // A torn record: the window opens dark, and the program runs on.
  program_->call({{"op", "close"}});
  ASSERT_EQ(program_->child().wait_exit(60s), 0) << program_->log();
  std::ofstream(record, std::ios::trunc) << R"({"color":"#f5f7)";
  start();
  EXPECT_EQ(program_->window("main")["first_background"], "#0b1220") << program_->window("main");
  EXPECT_EQ(program_->eval("return 6 * 7;"), 42);
}

// From the window's first frame on, the screen shows the theme's canvas: never the
// toolkit's light window colour while the page loads, in the dark theme nor the light one,
// nor the other theme's canvas or the engine's dark one before the page has read its theme.
TEST_F(Windows, FirstFramesShowTheThemesCanvas) {
  const auto watch_start = [&](const std::string& name, std::vector<std::uint32_t> foreign) {
    FrameWatch watch(session_.env().at("DISPLAY"), std::move(foreign));
    start();
    // The page's own first frames are on screen once two animation frames have passed.
    program_->eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    watch.stop(5);
    EXPECT_GT(watch.window_frames(), 0) << name << ": the window never showed in " << watch.frames() << " frames";
    EXPECT_EQ(watch.light_frames(), 0) << name << ": " << watch.light_frames() << " of " << watch.frames()
                                       << " frames show #F6F5F4";
    EXPECT_EQ(watch.foreign_frames(), 0) << name << ": " << watch.foreign_frames() << " of " << watch.frames()
                                         << " frames show another canvas";
    if (const char* dir = std::getenv("QUORVEL_FRAMES_DIR"); dir != nullptr && !watch.first_window().pixels.empty()) {
      const auto png = quorvel::core::capture::encode_png(watch.first_window());
      if (png) std::ofstream(fs::path(dir) / (name + "-first-frame.png"), std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    }
  };
  watch_start("dark", {0xf5f7fa});
  switch_theme("light");
  // Closed once the window has the light canvas: the page hands it over after the switch.
  ASSERT_TRUE(shows_canvas("#f5f7fa")) << program_->window("main");
  program_->call({{"op", "close"}});
  ASSERT_EQ(program_->child().wait_exit(60s), 0) << program_->log();
  watch_start("light", {0x0b1220, 0x1e1e1e});
  EXPECT_EQ(program_->eval("return document.documentElement.dataset.theme;"), "light");
}

}  // namespace

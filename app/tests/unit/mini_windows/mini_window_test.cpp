// Mini windows and the tab hand-over, against a desktop of scripted windows: geometry the
// test display cannot produce (scale 2, minimised windows, failing queries) and the
// stores' hand-out rules. The real windows are covered by the desktop program's tests.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "lib/registry.hpp"

namespace {

using namespace quorvel::app;
using nlohmann::json;
using quorvel::core::util::Expected;
using quorvel::core::util::unexpected;

// The payload is kept parsed. This json type sorts object keys, so dump() gives them
// alphabetically whatever order the command wrote, and the expected strings follow that order.
struct Event {
  std::string name;
  json payload;
};

// Keeps broadcast events in the order of sending, so tests can check both their content and their
// sequence.
class RecordingEmitter final : public EventEmitter {
 public:
  void send_all(std::string_view event, RawJson payload) override {
    // Guards the list against sends from other threads. The tests read it without the lock, after
    // the loop has run dry.
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), json::parse(payload.text)});
  }
  // An event addressed to a single window fails the running test.
  void send_to(std::string_view, std::string_view, RawJson) override { ADD_FAILURE() << "only emit_all is used"; }
  std::mutex mutex;
  std::vector<Event> events;
};

// The tests fill this by position, so the order of the fields is part of its use: label, position,
// size, scale, minimised, visible, focused.
struct FakeWindow {
  std::string label;
  std::optional<WindowPoint> position;  // nothing: the query fails
  std::optional<WindowPoint> size;
  std::optional<double> scale = 1.0;
  // Nothing means the state could not be found out, which is not the same as false.
  std::optional<bool> minimized = false;
  bool visible = true;
  bool focused = false;
};

// Answers window queries from a plain list that tests may overwrite at will, and records what it
// was asked to create and close.
class FakeDesktop final : public DesktopWindows {
 public:
  Expected<void> create(const NewWindow& spec) override {
    // Refuses before recording anything, so neither list shows a window that was never opened.
    if (fail_create) return unexpected("no display");
    created.push_back(spec);
    // The new window joins the list at once, so later commands can find it by its label.
    windows.push_back({spec.label, WindowPoint{spec.x, spec.y}, WindowPoint{spec.width, spec.height}});
    return {};
  }
  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    for (const auto& w : windows) out.push_back(w.label);
    return out;
  }
  bool exists(std::string_view label) const override { return find(label) != nullptr; }
  Expected<WindowPoint> outer_position(std::string_view label) const override {
    const auto* w = find(label);
    // An unknown label and a failing query give the same error, which the command is expected to
    // append to its own text.
    if (!w || !w->position) return unexpected("position unknown");
    return *w->position;
  }
  Expected<WindowPoint> outer_size(std::string_view label) const override {
    const auto* w = find(label);
    if (!w || !w->size) return unexpected("size unknown");
    return *w->size;
  }
  std::optional<double> scale_factor(std::string_view label) const override {
    const auto* w = find(label);
    // Nothing is returned both for an unknown label and for a window whose scale is not known.
    return w ? w->scale : std::nullopt;
  }
  std::optional<bool> visible(std::string_view label) const override {
    const auto* w = find(label);
    return w ? std::optional(w->visible) : std::nullopt;
  }
  std::optional<bool> focused(std::string_view label) const override {
    const auto* w = find(label);
    return w ? std::optional(w->focused) : std::nullopt;
  }
  std::optional<bool> minimized(std::string_view label) const override {
    const auto* w = find(label);
    return w ? w->minimized : std::nullopt;
  }
  Expected<void> request_close(std::string_view label) override {
    // Every request is recorded, even for a label that no window has, so a needless close request
    // shows up in the test.
    closed.emplace_back(label);
    // The window disappears immediately; there is no delay between the request and the closing.
    std::erase_if(windows, [&](const FakeWindow& w) { return w.label == label; });
    return {};
  }
  void set_canvas(CanvasColor) override {}

  // The pointer leads into the vector and is good only until the list next changes, so callers
  // read from it straight away.
  const FakeWindow* find(std::string_view label) const {
    for (const auto& w : windows) {
      if (w.label == label) return &w;
    }
    return nullptr;
  }

  bool fail_create = false;
  std::vector<FakeWindow> windows;
  std::vector<NewWindow> created;
  std::vector<std::string> closed;
};

// Runs the work later on the test's loop, as the UI thread would.
class FakeHost final : public WindowHost {
 public:
  FakeHost(boost::asio::io_context& io, FakeDesktop& desktop) : io_(io), desktop_(desktop) {}
  void post(std::function<void(DesktopWindows&)> f) override {
    // Nothing runs until the loop does, so a command that needs windows is answered later and not
    // inside dispatch. The handler holds this host by pointer, so the host must outlive the queued
    // work.
    boost::asio::post(io_, [f = std::move(f), this] { f(desktop_); });
  }

 private:
  boost::asio::io_context& io_;
  FakeDesktop& desktop_;
};

// Runs real commands from the registry against the fake desktop, with a window named "main"
// already open.
class MiniWindowTest : public ::testing::Test {
 protected:
  MiniWindowTest()
      : emitter(std::make_shared<RecordingEmitter>()),
        registry(Services{io.get_executor(), emitter, AppState{}, std::make_shared<FakeHost>(io, desktop)}) {
    commands::register_all(registry);
    desktop.windows.push_back({"main", WindowPoint{0, 0}, WindowPoint{1200, 800}});
    // What earlier tests left in the process-wide stores.
    (void)call("get_pending_merges", json::object());
  }

  // Sends the command as if from the window "main", then runs the loop until no work is left and
  // checks that it was answered exactly once. A command that never answers yields an error instead
  // of a hang.
  CommandResult call(std::string_view command, const json& args) {
    std::optional<CommandResult> answer;
    int calls = 0;
    registry.dispatch(command, args, "main", [&](CommandResult r) {
      ++calls;
      answer = std::move(r);
    });
    // A finished run() leaves the context stopped, and the next run() would return at once without
    // this restart.
    io.restart();
    io.run();
    EXPECT_EQ(calls, 1) << command;
    return answer.value_or(CommandResult(unexpected("no answer")));
  }
  // For commands that must succeed. After a failure it returns a null json, so the caller's
  // comparison can still go on; where null is the expected answer, the check in here is what
  // catches the error.
  json value(std::string_view command, const json& args) {
    auto r = call(command, args);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error());
    return r ? json::parse(r->text) : json();
  }
  // The counterpart for commands that must fail: returns the error text, or an empty string if the
  // command succeeded after all.
  std::string error(std::string_view command, const json& args) {
    auto r = call(command, args);
    EXPECT_FALSE(r) << command << " answered " << (r ? r->text : "");
    return r ? std::string() : r.error();
  }

  // The order of these members matters: the registry is built from the three above it and, being
  // last, is destroyed first.
  boost::asio::io_context io;
  FakeDesktop desktop;
  std::shared_ptr<RecordingEmitter> emitter;
  Registry registry;
};

TEST_F(MiniWindowTest, CreateStoresTheTabOnceAndOpensTheMiniPageWithDefaultGeometry) {
  const json first = value("create_mini_window", {{"tabId", "t1"}, {"tabData", {{"type", "terminal"}}}});
  const json second = value("create_mini_window", {{"tabId", "t2"},
                                                   {"tabData", json::array({1, "x"})},
                                                   {"size", {{"width", 800}, {"height", 500}}},
                                                   {"serializedBuffer", "$ ls"}});
  // An explicit null is accepted for the size and counts as left out, and null is also valid as
  // tab data.
  const json third =
      value("create_mini_window",
            {{"tabId", "t3"}, {"tabData", nullptr}, {"position", {{"x", 40.5}, {"y", 7}}}, {"size", nullptr}});
  // A lower-case version 4 UUID after the prefix: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  const std::regex label(
      "^mini-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-"
      "9a-f]{3}-[0-9a-f]{12}$");
  for (const json& l : {first, second, third}) {
    ASSERT_TRUE(l.is_string());
    EXPECT_TRUE(std::regex_match(l.get<std::string>(), label)) << l;
    // Five characters of "mini-" and 36 of the UUID.
    EXPECT_EQ(l.get<std::string>().size(), 41u);
  }
  EXPECT_NE(first, second);

  ASSERT_EQ(desktop.created.size(), 3u);
  struct Geometry {
    double x, y, width, height;
  };
  // Position and size fall back separately: the second window gives only a size and opens at 100,
  // 100, and the third gives only a position and gets 800 by 600.
  const Geometry expected[] = {{100, 100, 800, 600}, {100, 100, 800, 500}, {40.5, 7, 800, 600}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& c = desktop.created[i];
    EXPECT_EQ(c.page, "src/mini-window.html");
    EXPECT_EQ(c.title, "Quorvel");
    EXPECT_EQ((std::vector{c.x, c.y, c.width, c.height}),
              (std::vector{expected[i].x, expected[i].y, expected[i].width, expected[i].height}))
        << "window " << i;
  }

  // The source is the label of the calling window, which dispatch passes as "main"; the buffer
  // that was not given comes out as null.
  EXPECT_EQ(value("get_pending_tab", {{"windowId", first}}).dump(),
            R"({"serializedBuffer":null,"sourceWindowId":"main","tabData":{"type":"terminal"},"tabId":"t1"})");
  EXPECT_EQ(value("get_pending_tab", {{"windowId", first}}), nullptr) << "a pending tab is handed out once";
  EXPECT_EQ(value("get_pending_tab", {{"windowId", second}}).dump(),
            R"({"serializedBuffer":"$ ls","sourceWindowId":"main","tabData":[1,"x"],"tabId":"t2"})");
  // An unknown label is answered with null, just like a tab already fetched, and not with an
  // error.
  EXPECT_EQ(value("get_pending_tab", {{"windowId", "mini-unknown"}}), nullptr);

  // One event per window created; the fetches above send none.
  ASSERT_EQ(emitter->events.size(), 3u);
  EXPECT_EQ(emitter->events[0].name, "tab:removed");
  // The target is the new window's label, and dump() supplies the quotes around it.
  EXPECT_EQ(emitter->events[0].payload.dump(), R"({"tabId":"t1","targetWindowId":)" + first.dump() + "}");
}

TEST_F(MiniWindowTest, FailedCreationAnswersTheShellsTextAndKeepsTheTab) {
  desktop.fail_create = true;
  EXPECT_EQ(error("create_mini_window", {{"tabId", "t"}, {"tabData", 1}}), "윈도우 생성 실패: no display");
  // No removal is announced, so the source window is not told to drop a tab that has nowhere to
  // go.
  EXPECT_TRUE(emitter->events.empty());
  // Refused arguments never reach the body.
  EXPECT_FALSE(call("create_mini_window", {{"tabId", "t"}, {"tabData", 1}, {"size", {{"width", "800"}}}}));
  // The tab id is required, so leaving it out is an error as well.
  EXPECT_FALSE(call("create_mini_window", {{"tabData", 1}}));
}

TEST_F(MiniWindowTest, MergesQueueInOrderDrainOnceAndCloseTheirWindow) {
  const json label = value("create_mini_window", {{"tabId", "t1"}, {"tabData", {}}});
  EXPECT_EQ(value("request_merge_to_main",
                  {{"windowId", label}, {"tabId", "t1"}, {"tabData", {{"k", 1}}}, {"serializedBuffer", "screen"}}),
            nullptr);
  // The merge is queued although its window does not exist, so the tab is not lost; only the close
  // request is skipped.
  EXPECT_EQ(value("request_merge_to_main", {{"windowId", "mini-gone"}, {"tabId", "t2"}, {"tabData", "d"}}), nullptr);
  EXPECT_EQ(desktop.closed, std::vector<std::string>{label.get<std::string>()})
      << "only the window that exists is asked to close";
  // Oldest first, and without the window ids, which were needed only for the closing.
  EXPECT_EQ(value("get_pending_merges", json::object()).dump(),
            R"([{"serializedBuffer":"screen","tabData":{"k":1},"tabId":"t1"},)"
            R"({"serializedBuffer":null,"tabData":"d","tabId":"t2"}])");
  // Once drained, the queue is an empty array and not null.
  EXPECT_EQ(value("get_pending_merges", json::object()), json::array());
}

TEST_F(MiniWindowTest, CloseWindowRefusesMainAndUnknownLabels) {
  EXPECT_EQ(error("close_window", {{"windowId", "main"}}), "메인 윈도우는 닫을 수 없습니다");
  EXPECT_EQ(error("close_window", {{"windowId", "mini-none"}}), "윈도우를 찾을 수 없습니다");
  // A refused close leaves no trace: no event is sent and no window is asked to close.
  EXPECT_TRUE(emitter->events.empty());
  EXPECT_TRUE(desktop.closed.empty());

  const json label = value("create_mini_window", {{"tabId", "t1"}, {"tabData", {}}});
  // Drops the "tab:removed" event from the creation, so that what follows counts only the closing.
  emitter->events.clear();
  EXPECT_EQ(value("close_window", {{"windowId", label}}), nullptr);
  EXPECT_EQ(desktop.closed, std::vector<std::string>{label.get<std::string>()});
  ASSERT_EQ(emitter->events.size(), 1u);
  EXPECT_EQ(emitter->events[0].name, "window:closing");
  EXPECT_EQ(emitter->events[0].payload.dump(), R"({"remainingTabs":[],"windowId":)" + label.dump() + "}");
  // The tab stays parked under the closed window's label.
  EXPECT_EQ(value("get_pending_tab", {{"windowId", label}})["tabId"], "t1");
}

TEST_F(MiniWindowTest, TransferTabAnnouncesTheMoveThenTheRemoval) {
  // Neither this target nor the other mini window exists on the desktop; a transfer is announced
  // without looking for its windows.
  EXPECT_EQ(value("transfer_tab",
                  {{"sourceWindowId", "main"}, {"targetWindowId", "mini-a"}, {"tabId", "t"}, {"tabData", {{"x", 1}}}}),
            nullptr);
  EXPECT_EQ(value("transfer_tab", {{"sourceWindowId", "mini-a"},
                                   {"targetWindowId", "main"},
                                   {"tabId", "t"},
                                   {"tabData", 2},
                                   {"serializedBuffer", "b"},
                                   {"insertIndex", 3}}),
            nullptr);
  // A negative index is refused before anything is sent, which the event count below confirms.
  EXPECT_FALSE(
      call("transfer_tab",
           {{"sourceWindowId", "a"}, {"targetWindowId", "b"}, {"tabId", "t"}, {"tabData", 2}, {"insertIndex", -1}}));
  // Two accepted transfers with two events each, so the second transfer begins at index 2.
  ASSERT_EQ(emitter->events.size(), 4u);
  EXPECT_EQ(emitter->events[0].name, "tab:transferred");
  // An index or buffer that was left out is sent as null, so the keys are present either way.
  EXPECT_EQ(emitter->events[0].payload.dump(),
            R"({"insertIndex":null,"serializedBuffer":null,"tabData":{"x":1},"tabId":"t","targetWindowId":"mini-a"})");
  EXPECT_EQ(emitter->events[1].name, "tab:removed");
  EXPECT_EQ(emitter->events[1].payload.dump(), R"({"sourceWindowId":"main","tabId":"t","targetWindowId":"mini-a"})");
  EXPECT_EQ(emitter->events[2].payload["insertIndex"], 3);
  EXPECT_EQ(emitter->events[2].payload["serializedBuffer"], "b");
}

TEST_F(MiniWindowTest, MergeTargetIsTheTopBandOfAnotherShownWindow) {
  // Outer frame at physical (200, 100), 1600 wide, scale 2: logical left 100, top 50,
  // width 800; the band reaches down to 110.
  desktop.windows = {
      {"mini-src", WindowPoint{200, 100}, WindowPoint{1600, 900}, 2.0},
      {"mini-min", WindowPoint{200, 100}, WindowPoint{1600, 900}, 2.0, true},
      {"mini-unknown-state", WindowPoint{200, 100}, WindowPoint{1600, 900}, 2.0, std::nullopt},
      {"mini-no-position", std::nullopt, WindowPoint{1600, 900}, 2.0},
      {"mini-no-size", WindowPoint{200, 100}, std::nullopt, 2.0},
      {"main", WindowPoint{200, 100}, WindowPoint{1600, 900}, 2.0},
      {"mini-later", WindowPoint{200, 100}, WindowPoint{1600, 900}, 2.0},
  };
  // The edges belong to the band: 100 to 900 across and 50 to 110 down. One step outside on any
  // side, at 99, 901, 49 or 111, finds nothing. "main" wins because the five windows before it are
  // each ruled out, by being the source, minimised, of unknown state, or without position or size,
  // and because it stands before "mini-later".
  struct Case {
    double x, y;
    json expected;
  };
  const Case cases[] = {
      {100, 50, "main"}, {900, 110, "main"}, {500, 80, "main"},  {100, 111, nullptr},
      {99, 60, nullptr}, {901, 60, nullptr}, {100, 49, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value("find_merge_target", {{"sourceWindowId", "mini-src"}, {"screenX", c.x}, {"screenY", c.y}}),
              c.expected)
        << c.x << ", " << c.y;
  }
  // The source window itself is never the answer; without a scale factor 1.0 is used.
  desktop.windows = {{"mini-src", WindowPoint{0, 0}, WindowPoint{500, 500}},
                     {"mini-b", WindowPoint{600, 0}, WindowPoint{500, 500}, std::nullopt}};
  // The point lies in the source's own band and left of "mini-b", which starts at 600, so nothing
  // remains.
  EXPECT_EQ(value("find_merge_target", {{"sourceWindowId", "mini-src"}, {"screenX", 10}, {"screenY", 10}}), nullptr);
  // The far corner of the band at scale 1.0: 600 + 500 = 1100 across and 0 + 60 = 60 down.
  EXPECT_EQ(value("find_merge_target", {{"sourceWindowId", "mini-src"}, {"screenX", 1100}, {"screenY", 60}}), "mini-b");
  desktop.windows.clear();
  EXPECT_EQ(value("find_merge_target", {{"sourceWindowId", "main"}, {"screenX", 0}, {"screenY", 0}}), nullptr);
}

// Unlike the merge search, this query does not divide by the scale: a position of 200, 100 at
// scale 2 is reported as 200, 100.
TEST_F(MiniWindowTest, WindowInfoTellsTheUnscaledFrameOrWhichQueryFailed) {
  desktop.windows = {{"main", WindowPoint{200, 100}, WindowPoint{1600, 900}, 2.0, false, true, true},
                     {"mini-np", std::nullopt, WindowPoint{1, 1}},
                     {"mini-ns", WindowPoint{1, 1}, std::nullopt}};
  // In the documented key order, as the command wrote it.
  const auto info = call("get_window_info", {{"windowId", "main"}});
  ASSERT_TRUE(info);
  // Compared as raw text, because parsing and dumping would sort the keys and hide a change of
  // order. The numbers are written as floating point, so 200 appears as 200.0.
  EXPECT_EQ(info->text, R"({"id":"main","position":{"x":200.0,"y":100.0},"size":{"width":1600.0,"height":900.0},)"
                        R"("is_visible":true,"is_focused":true})");
  // Each failure has its own prefix, followed by the reason the desktop gave.
  EXPECT_EQ(error("get_window_info", {{"windowId", "mini-np"}}), "위치 조회 실패: position unknown");
  EXPECT_EQ(error("get_window_info", {{"windowId", "mini-ns"}}), "크기 조회 실패: size unknown");
  EXPECT_EQ(error("get_window_info", {{"windowId", "mini-x"}}), "윈도우를 찾을 수 없습니다");
}

// The test host has no windows: the stores still work, nothing can be opened or found.
TEST(MiniWindowsWithoutShell, StoresWorkAndNoWindowExists) {
  boost::asio::io_context io;
  // Only the executor and the emitter are given, so the services have no window host.
  Registry registry(Services{io.get_executor(), std::make_shared<RecordingEmitter>()});
  commands::register_all(registry);
  // A smaller form of the fixture's helper, needed because this test builds its own registry. It
  // does not count the answers.
  auto call = [&](std::string_view command, const json& args) {
    std::optional<CommandResult> answer;
    registry.dispatch(command, args, "main", [&](CommandResult r) { answer = std::move(r); });
    io.restart();
    io.run();
    return answer.value_or(CommandResult(unexpected("no answer")));
  };
  // Folds success and failure into one string, so both kinds of result can be compared in the same
  // way.
  auto text = [](const CommandResult& r) { return r ? r->text : "error: " + r.error(); };
  (void)call("get_pending_merges", json::object());
  EXPECT_EQ(text(call("create_mini_window", {{"tabId", "t"}, {"tabData", 1}})),
            "error: 윈도우 생성 실패: this program has no windows");
  // Queuing a merge needs no window, so it succeeds here and the entry can be drained afterwards.
  EXPECT_EQ(text(call("request_merge_to_main", {{"windowId", "mini-a"}, {"tabId", "t"}, {"tabData", 1}})), "null");
  EXPECT_EQ(text(call("get_pending_merges", json::object())), R"([{"serializedBuffer":null,"tabData":1,"tabId":"t"}])");
  EXPECT_EQ(text(call("close_window", {{"windowId", "mini-a"}})), "error: 윈도우를 찾을 수 없습니다");
  EXPECT_EQ(text(call("get_window_info", {{"windowId", "main"}})), "error: 윈도우를 찾을 수 없습니다");
  // Finding no target is an ordinary answer, null, whereas closing or describing a window that
  // does not exist is an error.
  EXPECT_EQ(text(call("find_merge_target", {{"sourceWindowId", "x"}, {"screenX", 1}, {"screenY", 2}})), "null");
}

}  // namespace

// Mini windows and the hand-over of torn-off tabs. A tab's description and its screen
// contents are opaque JSON here: stored, queued and handed on unchanged. The session a
// tab shows never moves; only the window that shows it does.
#include <fmt/format.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "commands/commands.hpp"
#include "commands/page_events.hpp"
#include "persistence/window_layout.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace quorvel::app::commands {

namespace {

using Json = nlohmann::json;
using core::util::Expected;
using core::util::unexpected;

core::util::log::Logger& mini_windows_log() { return core::util::log::Logger::get("quorvel_app_lib::commands"); }

// The label of the main window, which close_window refuses to close and which create_mini_window
// records as the source of each tab it stores.
constexpr std::string_view kMain = "main";
constexpr const char* kMiniPage = "src/mini-window.html";
constexpr const char* kTitle = "Quorvel";
constexpr const char* kCreateFailed = "윈도우 생성 실패: {}";
constexpr const char* kMainStays = "메인 윈도우는 닫을 수 없습니다";
constexpr const char* kNoWindow = "윈도우를 찾을 수 없습니다";
constexpr const char* kCloseFailed = "윈도우 닫기 실패: {}";
constexpr const char* kPositionFailed = "위치 조회 실패: {}";
constexpr const char* kSizeFailed = "크기 조회 실패: {}";
constexpr double kMergeBand = 60;  // logical pixels from the top of the outer frame

// Each store has its own mutex, held for one insert, removal, append or drain only.
struct PendingTabs {
  std::mutex mutex;
  // Keyed by the new window's label. An entry is put in by create_mini_window and leaves when
  // get_pending_tab asks for that label.
  std::unordered_map<std::string, Json> by_window;
};
struct PendingMerges {
  std::mutex mutex;
  // One queue for all mini windows, in order of arrival, emptied as a whole by get_pending_merges.
  std::vector<Json> queue;
};
// Built on first use, which C++ makes safe between threads, and shared by the whole process.
// Callers lock the mutex inside; this function takes no lock.
PendingTabs& pending_tabs() {
  static PendingTabs tabs;
  return tabs;
}
PendingMerges& pending_merges() {
  static PendingMerges merges;
  return merges;
}

// A missing buffer is sent as an explicit null, so the key is present in each object, as the
// nullable fields in the shapes below expect.
Json or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// A tab handed to a new window, and a tab asked back by the main one; the tab's own data
// is the page's, kept as it came.
shape::Shape pending_tab_shape() {
  namespace s = shape;
  // Has to match the object built in create_mini_window; the two are separate, so a key added
  // there must be added here.
  return s::record({s::field("serializedBuffer", s::nullable(s::string())), s::field("sourceWindowId", s::string()),
                    s::field("tabData", s::any()), s::field("tabId", s::string())});
}
shape::Shape merge_request_shape() {
  namespace s = shape;
  // Matches the object queued by request_merge_to_main, which carries no source window.
  return s::record({s::field("serializedBuffer", s::nullable(s::string())), s::field("tabData", s::any()),
                    s::field("tabId", s::string())});
}

// Position and size are independent: a request may give one and leave the other at its default.
struct CreateArgs {
  std::string tabId;
  Json tabData;
  std::optional<core::persistence::Position> position;
  std::optional<core::persistence::Size> size;
  std::optional<std::string> serializedBuffer;
};
struct WindowIdArgs {
  std::string windowId;
};
struct MergeArgs {
  std::string windowId;
  std::string tabId;
  Json tabData;
  std::optional<std::string> serializedBuffer;
};
struct TransferArgs {
  std::string sourceWindowId;
  std::string targetWindowId;
  std::string tabId;
  Json tabData;
  std::optional<std::string> serializedBuffer;
  // Without an index the event carries null, and the choice of place is left to the page.
  std::optional<std::uint64_t> insertIndex;
};
// The point is in logical pixels, since merge_target compares it with window frames already
// divided by their scale.
struct FindTargetArgs {
  std::string sourceWindowId;
  double screenX = 0;
  double screenY = 0;
};

boost::asio::awaitable<CommandResult> create_mini_window(CommandContext ctx, CreateArgs a) {
  // One label serves three ends: the key of the stored tab, the name of the window and the
  // command's answer. The random part keeps two windows made at once from sharing an entry.
  std::string label = "mini-" + core::util::uuid_v4();
  {
    // Stored before the window exists, so its page always finds it.
    Json tab{{"serializedBuffer", or_null(a.serializedBuffer)},
             {"sourceWindowId", kMain},
             {"tabData", std::move(a.tabData)},
             {"tabId", a.tabId}};
    auto& store = pending_tabs();
    // The surrounding block ends the lock before the co_await below. A std::mutex must be unlocked
    // by the thread that locked it, and a coroutine may resume on another one.
    std::lock_guard lock(store.mutex);
    store.by_window.insert_or_assign(label, std::move(tab));
  }
  // The numbers are x, y, width and height, used where the request names none.
  NewWindow spec{label, kMiniPage, kTitle, 100, 100, 800, 600};
  if (a.position) {
    spec.x = a.position->x;
    spec.y = a.position->y;
  }
  if (a.size) {
    spec.width = a.size->width;
    spec.height = a.size->height;
  }
  // The spec is captured by value, so the closure does not depend on this frame's variables while
  // it is handed to the UI side.
  auto make = [spec](DesktopWindows& w) { return w.create(spec); };
  auto none = [] { return Expected<void>(unexpected("this program has no windows")); };
  auto op = on_ui<Expected<void>>(ctx.windows, std::move(make), std::move(none));
  auto created = co_await std::move(op);
  // Returns before the event: kTabRemoved tells the pages that the tab has left its window, which
  // would be untrue with no new window to hold it.
  if (!created) co_return unexpected(fmt::format(kCreateFailed, created.error()));
  ctx.events->emit_all(events::kTabRemoved, RawJson::of(Json{{"tabId", a.tabId}, {"targetWindowId", label}}));
  co_return RawJson::of(Json(label));
}

boost::asio::awaitable<CommandResult> get_pending_tab(CommandContext, WindowIdArgs a) {
  // Stays null when nothing is stored under the label; that is an answer, not an error.
  Json tab = nullptr;
  {
    auto& store = pending_tabs();
    std::lock_guard lock(store.mutex);
    auto it = store.by_window.find(a.windowId);
    if (it != store.by_window.end()) {
      // Handed out once: the entry is erased under the same lock, so a second request for the same
      // label, for instance after a reload of the page, gets null.
      tab = std::move(it->second);
      store.by_window.erase(it);
    }
  }
  co_return RawJson::of(tab);
}

boost::asio::awaitable<CommandResult> request_merge_to_main(CommandContext ctx, MergeArgs a) {
  {
    Json request{{"serializedBuffer", or_null(a.serializedBuffer)},
                 {"tabData", std::move(a.tabData)},
                 {"tabId", std::move(a.tabId)}};
    auto& merges = pending_merges();
    std::lock_guard lock(merges.mutex);
    // Queued before the window is asked to close, so the tab is already waiting for the main
    // window when the mini window goes.
    merges.queue.push_back(std::move(request));
  }
  // The merge stays queued whether or not the window could be asked to close.
  auto close = [label = a.windowId](DesktopWindows& w) {
    if (w.exists(label)) (void)w.request_close(label);
    return true;
  };
  // The bool has no meaning: on_ui needs a result type, and both closures return true.
  auto op = on_ui<bool>(ctx.windows, std::move(close), [] { return true; });
  co_await std::move(op);
  co_return RawJson::null();
}

boost::asio::awaitable<CommandResult> get_pending_merges(CommandContext, NoArgs) {
  std::vector<Json> taken;
  {
    auto& merges = pending_merges();
    std::lock_guard lock(merges.mutex);
    // The swap empties the queue in constant time, and the JSON is built after the lock is gone. A
    // request arriving meanwhile lands in the fresh queue for the next call, so none is lost or
    // handed out twice.
    taken.swap(merges.queue);
  }
  co_return RawJson::of(Json(std::move(taken)));
}

boost::asio::awaitable<CommandResult> close_window(CommandContext ctx, WindowIdArgs a) {
  if (a.windowId == kMain) co_return unexpected(std::string(kMainStays));
  // A visit of its own, ahead of the close, so that an unknown label is refused before any window
  // hears kWindowClosing.
  auto look = [label = a.windowId](DesktopWindows& w) { return w.exists(label); };
  auto looked = on_ui<bool>(ctx.windows, std::move(look), [] { return false; });
  const bool exists = co_await std::move(looked);
  if (!exists) co_return unexpected(std::string(kNoWindow));
  // Announced before the close is requested, while the window still exists. If the request then
  // fails, the event has gone out all the same.
  ctx.events->emit_all(events::kWindowClosing,
                       RawJson::of(Json{{"remainingTabs", Json::array()}, {"windowId", a.windowId}}));
  // Asked by label again, since the window may have disappeared between the two visits to the UI
  // side; the result of request_close decides the answer.
  auto close = [label = a.windowId](DesktopWindows& w) { return w.request_close(label); };
  auto none = [] { return Expected<void>(unexpected(kNoWindow)); };
  auto op = on_ui<Expected<void>>(ctx.windows, std::move(close), std::move(none));
  auto closed = co_await std::move(op);
  if (!closed) co_return unexpected(fmt::format(kCloseFailed, closed.error()));
  co_return RawJson::null();
}

// The pages move the tab themselves on these events; no window is looked up.
boost::asio::awaitable<CommandResult> transfer_tab(CommandContext ctx, TransferArgs a) {
  // The receiving side is told first, with the tab's contents; the removal follows and carries ids
  // alone. That is why tabData may be moved here while the ids are copied for the second event.
  ctx.events->emit_all(events::kTabTransferred,
                       RawJson::of(Json{{"insertIndex", a.insertIndex ? Json(*a.insertIndex) : Json(nullptr)},
                                        {"serializedBuffer", or_null(a.serializedBuffer)},
                                        {"tabData", std::move(a.tabData)},
                                        {"tabId", a.tabId},
                                        {"targetWindowId", a.targetWindowId}}));
  ctx.events->emit_all(events::kTabRemoved, RawJson::of(Json{{"sourceWindowId", a.sourceWindowId},
                                                             {"tabId", a.tabId},
                                                             {"targetWindowId", a.targetWindowId}}));
  co_return RawJson::null();
}

// The first other, not minimised window whose top band (60 logical pixels of the outer
// frame, bounds included) lies under the point, in the shell's order.
std::optional<std::string> merge_target(const DesktopWindows& w, const FindTargetArgs& a) {
  for (const auto& label : w.labels()) {
    // A window being dragged lies under the pointer itself and would otherwise hit its own band.
    if (label == a.sourceWindowId) continue;
    const auto minimized = w.minimized(label);
    // A state that can't be read counts as minimised, so the window is passed over and the search
    // goes on.
    if (!minimized || *minimized) continue;
    const auto pos = w.outer_position(label);
    const auto size = w.outer_size(label);
    if (!pos || !size) continue;
    // Position and size are divided by the window's own scale to compare with the logical point;
    // an unknown scale counts as 1.
    const double scale = w.scale_factor(label).value_or(1.0);
    // At scale 2 a frame at (200, 100) and 1600 wide becomes left 100, top 50, width 800, so x
    // from 100 to 900 and y from 50 to 110 hit.
    const double left = pos->x / scale, top = pos->y / scale, width = size->x / scale;
    mini_windows_log().debug("병합 대상 좌표 비교", {{"label", label},
                                        {"left", left},
                                        {"top", top},
                                        {"width", width},
                                        {"scale", scale},
                                        {"screen_x", a.screenX},
                                        {"screen_y", a.screenY}});
    // The height of the window plays no part: the band is 60 deep even where the window is
    // shorter. Where bands overlap, the earlier label wins.
    if (left <= a.screenX && a.screenX <= left + width && top <= a.screenY && a.screenY <= top + kMergeBand) {
      return label;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<CommandResult> find_merge_target(CommandContext ctx, FindTargetArgs a) {
  // The whole search runs in one visit to the UI side, with the arguments copied into the closure.
  auto find = [a](DesktopWindows& w) { return merge_target(w, a); };
  auto none = [] { return std::optional<std::string>(); };
  auto op = on_ui<std::optional<std::string>>(ctx.windows, std::move(find), std::move(none));
  auto hit = co_await std::move(op);
  // No hit is answered with null, as is a program without windows.
  co_return RawJson::of(hit ? Json(*hit) : Json(nullptr));
}

boost::asio::awaitable<CommandResult> get_window_info(CommandContext ctx, WindowIdArgs a) {
  // All properties are read in one visit, so they describe the window at about the same moment.
  auto describe = [label = a.windowId](DesktopWindows& w) -> CommandResult {
    if (!w.exists(label)) return unexpected(std::string(kNoWindow));
    const auto pos = w.outer_position(label);
    if (!pos) return unexpected(fmt::format(kPositionFailed, pos.error()));
    const auto size = w.outer_size(label);
    if (!size) return unexpected(fmt::format(kSizeFailed, size.error()));
    // Keeps the keys in the order written here; the plain Json type would sort them by name.
    nlohmann::ordered_json out;
    out["id"] = label;
    // Position and size go out as the shell reports them, not divided by the scale as in
    // merge_target.
    out["position"] = {{"x", pos->x}, {"y", pos->y}};
    out["size"] = {{"width", size->x}, {"height", size->y}};
    // A visibility or focus that can't be read becomes false, whereas a failed position or size
    // fails the command.
    out["is_visible"] = w.visible(label).value_or(false);
    out["is_focused"] = w.focused(label).value_or(false);
    return RawJson::of(out);
  };
  auto none = [] { return CommandResult(unexpected(std::string(kNoWindow))); };
  auto op = on_ui<CommandResult>(ctx.windows, std::move(describe), std::move(none));
  co_return co_await std::move(op);
}

}  // namespace

// Binds each command to its arguments, handler and result shape. The strings in arg are the names
// the page sends, so renaming a struct member alone does not change them, but renaming a string
// breaks the callers.
void register_mini_window_commands(Registry& registry) {
  registry.add_task<CreateArgs>(
      "create_mini_window",
      {arg("tabId", &CreateArgs::tabId), arg("tabData", &CreateArgs::tabData), arg("position", &CreateArgs::position),
       arg("size", &CreateArgs::size), arg("serializedBuffer", &CreateArgs::serializedBuffer)},
      &create_mini_window, shape::string());
  // Nullable because a label without a stored tab is answered with null.
  registry.add_task<WindowIdArgs>("get_pending_tab", {arg("windowId", &WindowIdArgs::windowId)}, &get_pending_tab,
                                  shape::nullable(pending_tab_shape()));
  registry.add_task<MergeArgs>(
      "request_merge_to_main",
      {arg("windowId", &MergeArgs::windowId), arg("tabId", &MergeArgs::tabId), arg("tabData", &MergeArgs::tabData),
       arg("serializedBuffer", &MergeArgs::serializedBuffer)},
      &request_merge_to_main, shape::null());
  registry.add_task<NoArgs>("get_pending_merges", {}, &get_pending_merges, shape::array(merge_request_shape()));
  registry.add_task<WindowIdArgs>("close_window", {arg("windowId", &WindowIdArgs::windowId)}, &close_window,
                                  shape::null());
  registry.add_task<TransferArgs>(
      "transfer_tab",
      {arg("sourceWindowId", &TransferArgs::sourceWindowId), arg("targetWindowId", &TransferArgs::targetWindowId),
       arg("tabId", &TransferArgs::tabId), arg("tabData", &TransferArgs::tabData),
       arg("serializedBuffer", &TransferArgs::serializedBuffer), arg("insertIndex", &TransferArgs::insertIndex)},
      &transfer_tab, shape::null());
  registry.add_task<FindTargetArgs>(
      "find_merge_target",
      {arg("sourceWindowId", &FindTargetArgs::sourceWindowId), arg("screenX", &FindTargetArgs::screenX),
       arg("screenY", &FindTargetArgs::screenY)},
      &find_merge_target, shape::nullable(shape::string()));
  registry.add_task<WindowIdArgs>(
      "get_window_info", {arg("windowId", &WindowIdArgs::windowId)}, &get_window_info,
      shape::record({shape::field("id", shape::string()),
                     shape::field("position", shape::record({shape::field("x", shape::number()),
                                                             shape::field("y", shape::number())})),
                     shape::field("size", shape::record({shape::field("width", shape::number()),
                                                         shape::field("height", shape::number())})),
                     shape::field("is_visible", shape::boolean()), shape::field("is_focused", shape::boolean())}));
}

}  // namespace quorvel::app::commands

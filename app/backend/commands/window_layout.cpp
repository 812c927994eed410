// The saved window arrangement, window-layout.json in the application-data directory,
// and the canvas colour of the page's theme beside it (window-canvas.json).
// No lock: two saves at once both write the whole file (atomically), the last one wins.
#include "commands/commands.hpp"
#include "lib/app_data_dir.hpp"
#include "lib/window_canvas.hpp"
#include "lib/windows.hpp"
#include "persistence/persistence_store.hpp"
#include "util/blocking.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace quorvel::app::commands {

namespace {

namespace persistence = core::persistence;

// Each {} takes the error text of the step that failed, so the caller learns both which step it
// was and why.
constexpr const char* kAppDataDirFailed = "앱 데이터 디렉토리 조회 실패: {}";
constexpr const char* kSaveFailed = "레이아웃 저장 실패: {}";
constexpr const char* kLoadFailed = "레이아웃 불러오기 실패: {}";
constexpr const char* kCanvasInvalid = "배경색이 #rrggbb 형식이 아님: {}";
constexpr const char* kCanvasSaveFailed = "배경색 저장 실패: {}";

struct SaveLayoutArgs {
  persistence::WindowLayout layout;
};

// The arguments come by value, so the coroutine's own frame holds the layout until it is moved
// into the job.
boost::asio::awaitable<CommandResult> save_window_layout(CommandContext, SaveLayoutArgs args) {
  auto dir = app_data_dir();
  if (!dir) co_return core::util::unexpected(fmt::format(kAppDataDirFailed, dir.error()));
  // The job owns the directory and the layout, so it refers to none of this coroutine's locals
  // while it runs.
  auto save = [dir = std::move(*dir), layout = std::move(args.layout)] {
    return persistence::PersistenceStore::save_window_layout(dir, layout);
  };
  auto op = core::util::run_blocking(std::move(save));
  auto saved = co_await std::move(op);
  if (!saved) co_return core::util::unexpected(fmt::format(kSaveFailed, saved.error().display()));
  co_return RawJson::null();
}

boost::asio::awaitable<CommandResult> load_window_layout(CommandContext, NoArgs) {
  auto dir = app_data_dir();
  if (!dir) co_return core::util::unexpected(fmt::format(kAppDataDirFailed, dir.error()));
  auto load = [dir = std::move(*dir)] { return persistence::PersistenceStore::load_window_layout(dir); };
  auto op = core::util::run_blocking(std::move(load));
  auto loaded = co_await std::move(op);
  if (!loaded) co_return core::util::unexpected(fmt::format(kLoadFailed, loaded.error().display()));
  // Two layers are unwrapped here: the outer one says whether loading worked, the inner one
  // whether there was a layout to load. An absent layout is therefore a success with null, which
  // the nullable shape in the registration announces.
  if (!loaded->has_value()) co_return RawJson::null();
  co_return RawJson{core::util::json::write(**loaded)};
}

struct SaveCanvasArgs {
  std::string color;
};

// The record first, then the open windows: once a window shows the colour, a quit at
// once still opens the next start with it.
boost::asio::awaitable<CommandResult> save_window_canvas(CommandContext ctx, SaveCanvasArgs args) {
  // Parsing comes before any effect, so a malformed colour changes neither the record nor the
  // windows.
  const auto color = parse_canvas_color(args.color);
  if (!color) co_return core::util::unexpected(fmt::format(kCanvasInvalid, args.color));
  auto dir = app_data_dir();
  // A failure is kept here instead of returned at once, because the open windows must still be
  // painted when the directory lookup or the save fails. It is reported after the painting.
  std::optional<std::string> failed;
  if (!dir) {
    failed = fmt::format(kAppDataDirFailed, dir.error());
  } else {
    // The colour is copied into the job, since the paint step below needs it as well.
    auto save = [dir = std::move(*dir), c = *color] { return save_canvas(dir, c); };
    auto op = core::util::run_blocking(std::move(save));
    auto saved = co_await std::move(op);
    if (!saved) failed = fmt::format(kCanvasSaveFailed, saved.error());
  }
  // The bool only satisfies on_ui<bool>. Its value is dropped at the co_await, so the command's
  // answer depends on the colour and the save, not on the painting.
  auto paint = [c = *color](DesktopWindows& w) {
    w.set_canvas(c);
    return true;
  };
  auto painted = on_ui<bool>(ctx.windows, std::move(paint), [] { return false; });
  co_await std::move(painted);
  if (failed) co_return core::util::unexpected(std::move(*failed));
  co_return RawJson::null();
}

}  // namespace

// Each entry ties a command name to its argument fields, its handler and the shape of its answer.
// A handler that starts to return something else needs its shape changed too.
void register_window_layout_commands(Registry& registry) {
  registry.add_task<SaveLayoutArgs>("save_window_layout", {arg("layout", &SaveLayoutArgs::layout)}, &save_window_layout,
                                    shape::null());
  registry.add_task<NoArgs>("load_window_layout", {}, &load_window_layout,
                            shape::nullable(shape::of<persistence::WindowLayout>()));
  registry.add_task<SaveCanvasArgs>("save_window_canvas", {arg("color", &SaveCanvasArgs::color)}, &save_window_canvas,
                                    shape::null());
}

}  // namespace quorvel::app::commands

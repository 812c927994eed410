// A picture of the main display or the front-most window, as the bytes of a PNG file.
#include "capture/screenshot.hpp"
#include "capture/x11_screen.hpp"
#include "commands/commands.hpp"
#include "util/blocking.hpp"

#include <fmt/format.h>

namespace quorvel::app::commands {

namespace {

struct CaptureArgs {
  std::string mode;
};

// The page takes byte arrays as JSON arrays of numbers.
std::string byte_array(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += ']';
  return out;
}

using Capture = core::util::Expected<std::vector<std::uint8_t>>;

boost::asio::awaitable<CommandResult> capture_screenshot(CommandContext, CaptureArgs args) {
  // X11 round trips and PNG encoding block: off the async threads. No lock is taken.
  auto capture = [mode = std::move(args.mode)]() -> Capture {
    core::capture::X11ScreenSource screen;
    return core::capture::capture_screenshot(mode, screen);
  };
  auto op = core::util::run_blocking(std::move(capture));
  Capture png = co_await std::move(op);
  if (!png) co_return core::util::unexpected(std::move(png).error());
  co_return RawJson{byte_array(*png)};
}

}  // namespace

void register_screenshot_commands(Registry& registry) {
  registry.add_task<CaptureArgs>("capture_screenshot", {arg("mode", &CaptureArgs::mode)}, &capture_screenshot,
                                 shape::bytes());
}

}  // namespace quorvel::app::commands

#pragma once
// Screenshots: the whole main display or the front-most window, as a PNG in memory.
//
// `ScreenSource` is the platform's side (X11 on Linux, x11_screen.hpp); the choice of what
// to capture and every error text live here, so another platform only adds a source.
//
// Thread-safety: a ScreenSource is used by one thread at a time; capture_screenshot and
// encode_png are reentrant.
#include "util/expected.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::capture {

// 8-bit RGBA, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// A display in the screen's coordinates.
struct DisplayInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using WindowId = std::uint32_t;

// Every error is the platform's own text; capture_screenshot puts it into its message.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  // The active displays, the main display first.
  virtual util::Expected<std::vector<DisplayInfo>> list_displays() = 0;
  virtual util::Expected<RgbaImage> capture_display(const DisplayInfo& display) = 0;
  // The on-screen windows without desktop elements, front to back.
  virtual util::Expected<std::vector<WindowId>> list_windows() = 0;
  virtual util::Expected<bool> is_minimized(WindowId window) = 0;
  virtual util::Expected<std::uint32_t> width(WindowId window) = 0;
  virtual util::Expected<std::uint32_t> height(WindowId window) = 0;
  virtual util::Expected<RgbaImage> capture_window(WindowId window) = 0;
};

// Mode "fullscreen" captures the first display of the list, "active_window" the first
// window that is not minimised and has a width and height above 0 (a window whose
// queries fail is passed over). Nothing is moved, raised or written to disk.
util::Expected<std::vector<std::uint8_t>> capture_screenshot(std::string_view mode, ScreenSource& source);

// The image as an 8-bit RGBA PNG file. Error: libpng's message.
util::Expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image);

}  // namespace quorvel::core::capture

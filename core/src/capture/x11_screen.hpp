#pragma once
// The screen of an X11 server over xcb.
//
// Displays are the RandR 1.5 monitors, the primary one first (the whole screen when the
// server has no RandR 1.5). Windows are the window manager's clients from the EWMH
// stacking list, front to back, without desktop and dock windows; without a window
// manager, the top-level windows of the window tree (no override-redirect ones). A window
// counts as minimised when it is not viewable, is marked hidden (_NET_WM_STATE_HIDDEN) or
// iconic (WM_STATE). Captures read the pixels with GetImage: a window's part that lies
// off the screen is left out.
//
// The connection is opened on first use and closed with the object; without a display
// every call fails with the reason.
//
// Thread-safety: one thread at a time.
#include "capture/screenshot.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quorvel::core::capture {

class X11ScreenSource final : public ScreenSource {
 public:
  // `display`: an X display name (":1"); none reads DISPLAY.
  explicit X11ScreenSource(std::optional<std::string> display = std::nullopt);
  ~X11ScreenSource() override;
  X11ScreenSource(const X11ScreenSource&) = delete;
  X11ScreenSource& operator=(const X11ScreenSource&) = delete;

  util::Expected<std::vector<DisplayInfo>> list_displays() override;
  util::Expected<RgbaImage> capture_display(const DisplayInfo& display) override;
  util::Expected<std::vector<WindowId>> list_windows() override;
  util::Expected<bool> is_minimized(WindowId window) override;
  util::Expected<std::uint32_t> width(WindowId window) override;
  util::Expected<std::uint32_t> height(WindowId window) override;
  util::Expected<RgbaImage> capture_window(WindowId window) override;

 private:
  struct Connection;
  util::Expected<Connection*> connection();

  std::optional<std::string> display_;
  std::unique_ptr<Connection> conn_;
  std::optional<std::string> connect_error_;
};

}  // namespace quorvel::core::capture

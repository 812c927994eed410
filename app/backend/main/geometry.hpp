#pragma once
// The main window's size, position and maximised state across starts: kept up to date
// while the window lives, written beside the window layout when it goes, and read
// before the next main window is made.
//
// GTK main thread only.
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/shell.hpp"

namespace quorvel::app::shell {

inline constexpr std::string_view kGeometryFile = "window-geometry.json";

struct WindowGeometry {
  int x = 0, y = 0;           // logical pixels, the window's frame
  int width = 0, height = 0;  // inner size, logical pixels, of the window when not maximised
  bool maximized = false;
};

// The smallest size a restored window takes.
inline constexpr int kGeometryMinWidth = 400;
inline constexpr int kGeometryMinHeight = 300;

// The record as JSON text, and back; nothing for text that is not one (a wrong type, a
// missing key, a size below the minimum or above 16384).
std::string geometry_json(const WindowGeometry& g);
std::optional<WindowGeometry> parse_geometry(std::string_view text);

// The saved record in `dir`, or nothing (no file, or one that does not read as one).
std::optional<WindowGeometry> load_geometry(const std::filesystem::path& dir);

// The window's description with the saved size, position and state laid over it; the position only when
// the window still fits on the screen there.
void apply_geometry(WindowSpec& spec, const WindowGeometry& g);

// Follows `window` and writes its geometry into `dir` when it is destroyed.
void watch_geometry(GtkWindow* window, std::filesystem::path dir);

}  // namespace quorvel::app::shell

#pragma once
// The colour a window's web view shows until its page has drawn: the canvas of the theme
// the page last applied, kept in window-canvas.json in the application-data directory
// so the next start opens in that theme instead of flashing another. Thread-safe (files
// only; two writers at once both write the whole file, the last one wins).
#include "util/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app {

inline constexpr std::string_view kCanvasFile = "window-canvas.json";

struct CanvasColor {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const CanvasColor&) const = default;
};

// The dark theme's canvas: the colour without a record.
inline constexpr CanvasColor kDefaultCanvas{0x0b, 0x12, 0x20};

// "#rrggbb" (either case) and back (lower case); nothing for any other text.
std::optional<CanvasColor> parse_canvas_color(std::string_view text);
std::string canvas_color_text(CanvasColor c);

// The record as JSON text ({"color":"#rrggbb"}), and back; nothing for text that is not one.
std::string canvas_json(CanvasColor c);
std::optional<CanvasColor> parse_canvas(std::string_view text);

// The saved colour in `dir`, or nothing (no file, or one that does not read as a record).
std::optional<CanvasColor> load_canvas(const std::filesystem::path& dir);
// Writes the record into `dir` whole (atomically); the error is the file system's text.
core::util::Expected<void> save_canvas(const std::filesystem::path& dir, CanvasColor c);

}  // namespace quorvel::app

/*
 * Converts a window background colour to a small JSON record on disk and back. Saving goes from
 * colour to "#rrggbb" text to JSON to an atomic write; loading takes the same steps in reverse. A
 * failed loading step gives nothing rather than a partly filled colour, and no state is kept
 * between calls.
 */
#include "lib/window_canvas.hpp"

#include "util/atomic_file.hpp"
#include "util/file.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel::app {

namespace {

core::util::log::Logger& canvas_log() { return core::util::log::Logger::get("quorvel_app::window_canvas"); }

constexpr std::size_t kCanvasFileLimit = 1024;

// The high digit counts sixteens: '1','2' gives 1 * 16 + 2 = 18, and 'f','f' gives 255, so the
// cast to a byte loses nothing.
std::optional<std::uint8_t> hex_pair(char hi, char lo) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int h = digit(hi), l = digit(lo);
  if (h < 0 || l < 0) return std::nullopt;
  return static_cast<std::uint8_t>(h * 16 + l);
}

}  // namespace

std::optional<CanvasColor> parse_canvas_color(std::string_view text) {
  // The length is tested first, which keeps the fixed indexes up to 6 in range; a short form such
  // as "#abc" is refused.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  const auto r = hex_pair(text[1], text[2]), g = hex_pair(text[3], text[4]), b = hex_pair(text[5], text[6]);
  if (!r || !g || !b) return std::nullopt;
  return CanvasColor{*r, *g, *b};
}

std::string canvas_color_text(CanvasColor c) { return fmt::format("#{:02x}{:02x}{:02x}", c.red, c.green, c.blue); }

std::string canvas_json(CanvasColor c) { return nlohmann::json{{"color", canvas_color_text(c)}}.dump(2); }

std::optional<CanvasColor> parse_canvas(std::string_view text) {
  auto parsed = core::util::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("color");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return parse_canvas_color(it->get<std::string>());
}

std::optional<CanvasColor> load_canvas(const std::filesystem::path& dir) {
  auto text = core::util::read_file(dir / kCanvasFile, {.max_bytes = kCanvasFileLimit, .regular_only = true});
  if (!text) {
    // A missing file just means no colour has been kept, so it stays silent; other read failures
    // are logged.
    if (text.error().kind != core::util::ReadFailure::Kind::missing) {
      canvas_log().warn("창 배경색 읽기 실패", {{"error", text.error().display()}});
    }
    return std::nullopt;
  }
  auto c = parse_canvas(*text);
  if (!c) canvas_log().warn("창 배경색 파일을 읽을 수 없음");
  return c;
}

core::util::Expected<void> save_canvas(const std::filesystem::path& dir, CanvasColor c) {
  return core::util::write_file_atomic(dir / kCanvasFile, canvas_json(c));
}

}  // namespace quorvel::app

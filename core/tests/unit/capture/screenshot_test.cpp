// Which display or window a screenshot takes, and every error text, over a scripted
// screen (the X11 source is tested against a real server in integration_capture).
#include "capture/screenshot.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <map>
#include <optional>

namespace quorvel::core::capture {
namespace {

using util::Expected;
using util::unexpected;

// Four bytes per pixel in the order red, green, blue, alpha, opaque, so the buffer holds w * h * 4
// bytes, the length the encoder checks for.
RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r) {
  RgbaImage img{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, 0, 0, 255});
  return img;
}

// The defaults describe a window that qualifies: not minimised, 10 by 10, with a picture. The
// cases fill the fields by position, so {true} sets minimized and {false, 0u} also sets the width;
// reordering the fields would change what they mean.
struct Window {
  Expected<bool> minimized = false;
  Expected<std::uint32_t> width = 10u;
  Expected<std::uint32_t> height = 10u;
  Expected<RgbaImage> image = solid(1, 1, 0);
};

// Answers each query from a field the test sets, and notes which display or window was asked for
// before returning the picture, so the choice is visible even when the capture fails. An id listed
// in order needs an entry in windows, because at() throws for an unknown one.
class ScriptedScreen final : public ScreenSource {
 public:
  Expected<std::vector<DisplayInfo>> displays = std::vector<DisplayInfo>{};
  // The front-to-back order is kept apart from the windows, since the map sorts by id and cannot
  // express it.
  Expected<std::vector<WindowId>> order = std::vector<WindowId>{};
  std::map<WindowId, Window> windows;
  Expected<RgbaImage> display_image = solid(1, 1, 0);
  // Stays empty until a capture is requested, which lets a test show that none was attempted.
  std::optional<DisplayInfo> captured_display;
  std::optional<WindowId> captured_window;

  Expected<std::vector<DisplayInfo>> list_displays() override { return displays; }
  Expected<RgbaImage> capture_display(const DisplayInfo& d) override {
    captured_display = d;
    return display_image;
  }
  Expected<std::vector<WindowId>> list_windows() override { return order; }
  Expected<bool> is_minimized(WindowId w) override { return windows.at(w).minimized; }
  Expected<std::uint32_t> width(WindowId w) override { return windows.at(w).width; }
  Expected<std::uint32_t> height(WindowId w) override { return windows.at(w).height; }
  Expected<RgbaImage> capture_window(WindowId w) override {
    captured_window = w;
    return windows.at(w).image;
  }
};

// Uses libpng's simplified reading calls, which want the struct zeroed and its version set before
// the first one. The pixels come back as packed RGBA, so they compare directly with a buffer made
// by solid().
RgbaImage decode(const std::vector<std::uint8_t>& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  // Set between the two read calls: the first fills in the file's own format, and PNG_IMAGE_SIZE
  // below and the final read both go by the value stored here.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) << image.message;
  return out;
}

TEST(Screenshot, FullscreenTakesTheFirstDisplayOnly) {
  ScriptedScreen s;
  // The display at the origin is listed second on purpose, so the test tells "first in the list"
  // apart from "the one at 0,0".
  s.displays = std::vector<DisplayInfo>{{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}};
  // The picture is 3 by 2 although the display claims 1280 by 1024; the PNG must take its size
  // from the captured picture.
  s.display_image = solid(3, 2, 200);
  auto png = capture_screenshot("fullscreen", s);
  ASSERT_TRUE(png) << png.error();
  ASSERT_TRUE(s.captured_display);
  EXPECT_EQ(s.captured_display->x, 1920);
  const std::vector<std::uint8_t> signature{137, 80, 78, 71, 13, 10, 26, 10};
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png->begin()));
  RgbaImage back = decode(*png);
  EXPECT_EQ(back.width, 3u);
  EXPECT_EQ(back.height, 2u);
  EXPECT_EQ(back.pixels, s.display_image->pixels);
}

TEST(Screenshot, ActiveWindowIsTheFirstQualifyingOneInFrontToBackOrder) {
  struct Case {
    const char* name;
    std::map<WindowId, Window> windows;
    std::optional<WindowId> expected;  // none: "활성 윈도우를 찾을 수 없습니다"
  };
  // Each of the first seven rows leaves window 2 fit and, but for the first, spoils one property
  // of window 1. A query that fails rules the window out just like a bad value does, and the
  // search goes on without reporting the error.
  const std::vector<Case> cases = {
      {"front window", {{1, {}}, {2, {}}}, 1},
      {"minimised front window", {{1, {true}}, {2, {}}}, 2},
      {"zero width", {{1, {false, 0u}}, {2, {}}}, 2},
      {"zero height", {{1, {false, 10u, 0u}}, {2, {}}}, 2},
      {"minimised query fails", {{1, {unexpected("BadWindow")}}, {2, {}}}, 2},
      {"width query fails", {{1, {false, unexpected("BadWindow")}}, {2, {}}}, 2},
      {"height query fails", {{1, {false, 10u, unexpected("BadWindow")}}, {2, {}}}, 2},
      {"all minimised", {{1, {true}}, {2, {true}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedScreen s;
    s.order = std::vector<WindowId>{1, 2};
    s.windows = c.windows;
    auto png = capture_screenshot("active_window", s);
    if (c.expected) {
      EXPECT_TRUE(png) << c.name;
      EXPECT_EQ(s.captured_window, c.expected) << c.name;
    } else {
      // When no window qualifies, the call fails before a capture is requested.
      ASSERT_FALSE(png) << c.name;
      EXPECT_EQ(png.error(), "활성 윈도우를 찾을 수 없습니다") << c.name;
      EXPECT_FALSE(s.captured_window) << c.name;
    }
  }
  // An empty window list gives the same text as a list where no window qualifies.
  ScriptedScreen none;
  auto empty = capture_screenshot("active_window", none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "활성 윈도우를 찾을 수 없습니다");
}

TEST(Screenshot, FailuresCarryThePlatformText) {
  struct Case {
    const char* mode;
    std::function<void(ScriptedScreen&)> set_up;
    std::string error;
  };
  // A failed query and an empty answer are told apart: a failed display list carries the
  // platform's text, an empty one has a message of its own.
  const std::vector<Case> cases = {
      {"fullscreen", [](ScriptedScreen& s) { s.displays = unexpected("no X11 display"); },
       "모니터 목록 조회 실패: no X11 display"},
      {"fullscreen", [](ScriptedScreen&) {}, "모니터를 찾을 수 없습니다"},
      {"fullscreen",
       [](ScriptedScreen& s) {
         s.displays = std::vector<DisplayInfo>{{0, 0, 8, 8}};
         s.display_image = unexpected("X error BadMatch (request 73)");
       },
       "스크린샷 캡처 실패: X error BadMatch (request 73)"},
      {"active_window", [](ScriptedScreen& s) { s.order = unexpected("X connection lost"); },
       "윈도우 목록 조회 실패: X connection lost"},
      {"active_window",
       [](ScriptedScreen& s) {
         s.order = std::vector<WindowId>{7, 8};
         // Window 7 passes the checks and then fails to capture. Window 8 would qualify too but is
         // not tried: failed queries skip a window, a failed capture ends the call.
         s.windows[7].image = unexpected("the window lies outside the screen");
         s.windows[8] = {};
       },
       "윈도우 캡처 실패: the window lies outside the screen"},
      {"fullscreen",
       [](ScriptedScreen& s) {
         s.displays = std::vector<DisplayInfo>{{0, 0, 8, 8}};
         // 4 * 4 pixels at 4 bytes need 64 bytes and the buffer has 10, so the mismatch is
         // reported before encoding.
         s.display_image = RgbaImage{4, 4, std::vector<std::uint8_t>(10)};
       },
       "PNG 인코딩 실패: pixel buffer holds 10 bytes, expected 64 for 4x4"},
      {"fullscreen",
       [](ScriptedScreen& s) {
         s.displays = std::vector<DisplayInfo>{{0, 0, 8, 8}};
         // Zero pixels need zero bytes, so this picture passes the length check and is refused by
         // the encoder itself.
         s.display_image = RgbaImage{0, 0, {}};
       },
       ""},  // libpng's own text, checked by prefix
      {"window", [](ScriptedScreen&) {}, "지원하지 않는 캡처 모드: window"},
      {"Fullscreen", [](ScriptedScreen&) {}, "지원하지 않는 캡처 모드: Fullscreen"},
      {"", [](ScriptedScreen&) {}, "지원하지 않는 캡처 모드: "},
  };
  for (const auto& c : cases) {
    ScriptedScreen s;
    c.set_up(s);
    auto png = capture_screenshot(c.mode, s);
    ASSERT_FALSE(png) << c.mode << " / " << c.error;
    // An empty expected text means that only the prefix is fixed; the length check makes sure that
    // some reason follows it.
    if (c.error.empty()) {
      EXPECT_TRUE(png.error().starts_with("PNG 인코딩 실패: ")) << png.error();
      EXPECT_GT(png.error().size(), std::strlen("PNG 인코딩 실패: ")) << png.error();
    } else {
      EXPECT_EQ(png.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quorvel::core::capture

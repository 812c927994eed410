// Screenshots of a real X server (Xvfb) with windows of a real client.
#include "capture/screenshot.hpp"
#include "capture/x11_screen.hpp"
#include "fixtures/xvfb.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <xcb/xcb.h>

#include <cstring>
#include <filesystem>

namespace quorvel::core::capture {
namespace {

using test::XClient;
using test::Xvfb;

// Uses libpng's simplified API in two steps: the first call reads the header, so width and height
// are known, and the format set after it makes the second call deliver four bytes per pixel,
// whatever layout the PNG stores. The EXPECTs record a failure but do not stop the test.
RgbaImage decode(const std::vector<std::uint8_t>& png) {
  png_image image;
  // The simplified API wants the struct zeroed and its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) << image.message;
  return out;
}

// 0xRRGGBBAA of one pixel.
std::uint32_t pixel(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  // Rows follow each other without padding: pixel (100, 50) of a 1024 wide image starts at byte
  // (50 * 1024 + 100) * 4 = 205200. `at` throws past the end of the buffer, but an x beyond the
  // width just lands in a later row.
  const std::uint8_t* p = &img.pixels.at((std::size_t{y} * img.width + x) * 4);
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Every pixel of the image has this colour.
bool all_pixels(const RgbaImage& img, std::uint32_t rgba) {
  // An image without pixels passes, so callers also check width and height.
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      if (pixel(img, x, y) != rgba) return false;
    }
  }
  return true;
}

// A failed capture is recorded as a test failure and gives a 0x0 image, so the caller's size
// checks fail too instead of decoding nothing.
RgbaImage shot(std::string_view mode, const Xvfb& x) {
  X11ScreenSource source(x.display());
  auto png = capture_screenshot(mode, source);
  if (!png) {
    ADD_FAILURE() << png.error();
    return {};
  }
  return decode(*png);
}

// A capture that succeeds gives a marker text, so comparing with an expected error fails with a
// readable message.
std::string error_of(std::string_view mode, std::optional<std::string> display) {
  X11ScreenSource source(std::move(display));
  auto png = capture_screenshot(mode, source);
  return png ? std::string("(a picture)") : png.error();
}

TEST(X11Capture, FullscreenIsTheWholeScreenWithWindowsInPlaceAndColoursInOrder) {
  Xvfb x(1024, 768);
  XClient client(x.display());
  client.show_window(100, 50, 200, 100, 0xff8040);
  RgbaImage img = shot("fullscreen", x);
  ASSERT_EQ(img.width, 1024u);
  ASSERT_EQ(img.height, 768u);
  // The window covers x 100 to 299 and y 50 to 149. Its first and last pixels must have its colour
  // and the pixels one step outside must be black, which catches an offset of one. The three
  // colour bytes differ, so swapped channels show as well.
  EXPECT_EQ(pixel(img, 100, 50), 0xff8040ffu);
  EXPECT_EQ(pixel(img, 299, 149), 0xff8040ffu);
  EXPECT_EQ(pixel(img, 99, 50), 0x000000ffu);
  EXPECT_EQ(pixel(img, 300, 149), 0x000000ffu);
  EXPECT_EQ(pixel(img, 1023, 767), 0x000000ffu);
}

TEST(X11Capture, ActiveWindowIsTheFrontMostShownWindow) {
  Xvfb x(640, 480);
  XClient client(x.display());
  const auto back = client.show_window(10, 10, 300, 200, 0x102030);
  const auto front = client.show_window(200, 150, 160, 120, 0x40c0ff);

  RgbaImage img = shot("active_window", x);
  // The two windows differ in size and colour, so the picture's size alone tells which one was
  // taken.
  EXPECT_EQ(img.width, 160u);
  EXPECT_EQ(img.height, 120u);
  EXPECT_TRUE(all_pixels(img, 0x40c0ffff));

  client.raise(back);
  img = shot("active_window", x);
  EXPECT_EQ(img.width, 300u);
  EXPECT_EQ(img.height, 200u);
  EXPECT_TRUE(all_pixels(img, 0x102030ff));

  // Marked hidden by a window manager: passed over.
  client.set_hidden(back, true);
  img = shot("active_window", x);
  EXPECT_EQ(img.width, 160u);
  // The mark is cleared before the next step, so that only the unmapping can explain why the
  // raised window is passed over.
  client.set_hidden(back, false);

  // Minimised (unmapped) windows are passed over; with none left, nothing qualifies.
  client.unmap(back);
  img = shot("active_window", x);
  EXPECT_EQ(img.width, 160u);
  client.unmap(front);
  EXPECT_EQ(error_of("active_window", x.display()), "활성 윈도우를 찾을 수 없습니다");
  // The screen itself can still be taken.
  EXPECT_EQ(shot("fullscreen", x).width, 640u);
}

TEST(X11Capture, WindowPartlyOffTheScreenGivesItsVisiblePart) {
  Xvfb x(640, 480);
  XClient client(x.display());
  client.show_window(600, 400, 100, 200, 0x00ff00);
  RgbaImage img = shot("active_window", x);
  // The screen ends at 640x480, so 640 - 600 = 40 columns and 480 - 400 = 80 rows of the window
  // are visible.
  EXPECT_EQ(img.width, 40u);
  EXPECT_EQ(img.height, 80u);
  EXPECT_TRUE(all_pixels(img, 0x00ff00ff));
}

// The tree order and the list disagree on purpose. In the tree `desk` is on top, then `b`, then
// `a`; in the list `a` is above `b`. Only a capture that follows the list and also skips the
// desktop window ends at `a`.
TEST(X11Capture, WindowManagerStackingListDecidesTheOrderAndDesktopWindowsAreSkipped) {
  Xvfb x(640, 480);
  XClient client(x.display());
  auto* c = client.connection();
  const auto a = client.show_window(0, 0, 120, 90, 0xaa0000);
  const auto b = client.show_window(0, 0, 80, 60, 0x00aa00);  // on top in the tree
  const auto desk = client.show_window(0, 0, 640, 480, 0x0000aa);
  auto intern = [&](const char* name) {
    // The 0 (only_if_exists) makes the server create the atom when no client has named it yet. The
    // reply is malloc'ed by xcb and belongs to the caller, so the atom is copied out before the
    // free.
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = r->atom;
    std::free(r);
    return atom;
  };
  const xcb_atom_t type = intern("_NET_WM_WINDOW_TYPE");
  const xcb_atom_t desktop = intern("_NET_WM_WINDOW_TYPE_DESKTOP");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, desk, type, XCB_ATOM_ATOM, 32, 1, &desktop);
  // Bottom to top, as a window manager keeps it: the desktop above all, then `a`.
  const xcb_window_t stacking[] = {b, a, desk};
  auto* setup_screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // The list is a property of the root window, not of the listed windows: three 32-bit window ids.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, setup_screen->root, intern("_NET_CLIENT_LIST_STACKING"),
                      XCB_ATOM_WINDOW, 32, 3, stacking);
  // xcb buffers requests, so the property changes have to reach the server before the capture
  // looks at it.
  client.sync();
  RgbaImage img = shot("active_window", x);
  // 120x90 is `a`; 80x60 would mean the tree order was used, 640x480 that the desktop window was
  // taken.
  EXPECT_EQ(img.width, 120u);
  EXPECT_EQ(img.height, 90u);
}

TEST(X11Capture, WithoutAnXServerEveryModeFailsWithItsText) {
  // A display number no server listens on (tests' servers take the lowest free ones).
  int number = 59999;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) --number;
  const std::string gone = ":" + std::to_string(number);
  struct Case {
    std::string mode;
    std::optional<std::string> display;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fullscreen", "", "모니터 목록 조회 실패: no X11 display (DISPLAY is not set)"},
      {"active_window", "", "윈도우 목록 조회 실패: no X11 display (DISPLAY is not set)"},
      {"fullscreen", gone,
       "모니터 목록 조회 실패: cannot connect to X display \"" + gone + "\": connection refused or broken"},
      {"active_window", gone,
       "윈도우 목록 조회 실패: cannot connect to X display \"" + gone + "\": connection refused or broken"},
      {"window", "", "지원하지 않는 캡처 모드: window"},
  };
  // The last case has no display either, yet its error names the mode: an unknown mode is reported
  // ahead of the missing display.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.mode, c.display), c.error) << c.mode;
}

}  // namespace
}  // namespace quorvel::core::capture

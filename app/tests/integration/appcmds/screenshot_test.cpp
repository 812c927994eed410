// capture_screenshot through the test host against a real X server (Xvfb) and a real
// X client (xlogo).
#include "fixtures/process.hpp"
#include "fixtures/xvfb.hpp"
#include "host.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <thread>

namespace quorvel::test::appcmds {
namespace {

// The zero size doubles as the result of a failed read, so the size checks in the tests fail as
// well.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The PNG held by a command's byte array.
Picture picture(const json& value) {
  if (!value.is_array()) {
    // ADD_FAILURE records the problem and lets the function return a value, which a fatal
    // assertion could not do here. The dump is cut to 200 characters because a whole image would
    // flood the output.
    ADD_FAILURE() << "not a byte array: " << value.dump().substr(0, 200);
    return {};
  }
  std::vector<std::uint8_t> bytes;
  for (const auto& b : value) bytes.push_back(b.get<std::uint8_t>());
  const std::vector<std::uint8_t> signature{137, 80, 78, 71, 13, 10, 26, 10};
  EXPECT_GE(bytes.size(), signature.size());
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), bytes.begin()));
  png_image image;
  // libpng's simplified API needs a zeroed structure with the version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << image.message;
    return {};
  }
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
  Picture p{image.width, image.height};
  // Only the header is read. As the pixels are never fetched with a finishing read, the reader's
  // memory has to be freed here.
  png_image_free(&image);
  return p;
}

TEST(CaptureScreenshot, FullscreenAndTheWindowOfARealClient) {
  Xvfb x(1024, 768);
  Host host({{"DISPLAY", x.display()}});
  Picture full = picture(host.value("capture_screenshot", {{"mode", "fullscreen"}}));
  EXPECT_EQ(full.width, 1024u);
  EXPECT_EQ(full.height, 768u);

  // The screen has no client window yet, so there is none to capture.
  EXPECT_EQ(host.error("capture_screenshot", {{"mode", "active_window"}}), "활성 윈도우를 찾을 수 없습니다");

  TempDir dir;
  Process xlogo = Process::spawn({"xlogo", "-display", x.display(), "-geometry", "300x200+40+30"},
                                 dir.path() / "xlogo.log");
  XClient watcher(x.display());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The client maps its window some time after it is spawned, so the test polls for a viewable
  // 300x200 window before it captures.
  while (watcher.count_viewable(300, 200) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(watcher.count_viewable(300, 200), 1) << read_text(dir.path() / "xlogo.log");
  Picture window = picture(host.value("capture_screenshot", {{"mode", "active_window"}}));
  EXPECT_EQ(window.width, 300u);
  EXPECT_EQ(window.height, 200u);
}

TEST(CaptureScreenshot, RefusedModesAndNoDisplay) {
  Host host({{"DISPLAY", std::nullopt}});
  struct Case {
    json args;
    std::string error;
  };
  // The first case shows the order of the checks: with no display either, an unknown mode is
  // reported as such, before any display is opened.
  const std::vector<Case> cases = {
      {{{"mode", "window"}}, "지원하지 않는 캡처 모드: window"},
      {json::object(), "command capture_screenshot missing required key mode"},
      {{{"mode", "fullscreen"}}, "모니터 목록 조회 실패: no X11 display (DISPLAY is not set)"},
      {{{"mode", "active_window"}}, "윈도우 목록 조회 실패: no X11 display (DISPLAY is not set)"},
  };
  for (const auto& c : cases) EXPECT_EQ(host.error("capture_screenshot", c.args), c.error) << c.args.dump();
}

}  // namespace
}  // namespace quorvel::test::appcmds

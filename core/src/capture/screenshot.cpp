/*
 * Chooses what to capture through a ScreenSource, takes its RGBA pixels and encodes them as a PNG
 * in memory with libpng. The mode selects one of two helpers, each of which returns an image or a
 * finished message, and the encoder's error gets its prefix in capture_screenshot. A failed step
 * ends the call, except that a window whose queries fail is skipped.
 */
#include "capture/screenshot.hpp"

#include <fmt/format.h>
#include <png.h>

#include <cstring>

namespace quorvel::core::capture {

namespace {

constexpr const char* kListDisplaysFailed = "모니터 목록 조회 실패: {}";
constexpr const char* kNoDisplay = "모니터를 찾을 수 없습니다";
constexpr const char* kCaptureFailed = "스크린샷 캡처 실패: {}";
constexpr const char* kListWindowsFailed = "윈도우 목록 조회 실패: {}";
constexpr const char* kNoActiveWindow = "활성 윈도우를 찾을 수 없습니다";
constexpr const char* kWindowCaptureFailed = "윈도우 캡처 실패: {}";
constexpr const char* kUnsupportedMode = "지원하지 않는 캡처 모드: {}";
constexpr const char* kPngFailed = "PNG 인코딩 실패: {}";

util::Expected<RgbaImage> capture_main_display(ScreenSource& source) {
  auto displays = source.list_displays();
  if (!displays) return util::unexpected(fmt::format(kListDisplaysFailed, displays.error()));
  // A query can succeed and still list nothing; front() needs at least one element.
  if (displays->empty()) return util::unexpected(std::string(kNoDisplay));
  auto image = source.capture_display(displays->front());
  if (!image) return util::unexpected(fmt::format(kCaptureFailed, image.error()));
  return image;
}

util::Expected<RgbaImage> capture_front_window(ScreenSource& source) {
  auto windows = source.list_windows();
  if (!windows) return util::unexpected(fmt::format(kListWindowsFailed, windows.error()));
  for (WindowId w : *windows) {
    auto minimized = source.is_minimized(w);
    // A window may close between the listing and this query, so an error here only moves on to the
    // next one.
    if (!minimized || *minimized) continue;
    auto width = source.width(w);
    if (!width || *width == 0) continue;
    auto height = source.height(w);
    if (!height || *height == 0) continue;
    auto image = source.capture_window(w);
    // Past the checks a failure is final: the windows behind this one are not tried.
    if (!image) return util::unexpected(fmt::format(kWindowCaptureFailed, image.error()));
    return image;
  }
  return util::unexpected(std::string(kNoActiveWindow));
}

}  // namespace

util::Expected<std::vector<std::uint8_t>> capture_screenshot(std::string_view mode, ScreenSource& source) {
  // A placeholder: both modes overwrite it, and any other mode returns before it is read.
  util::Expected<RgbaImage> image = util::unexpected(std::string());
  if (mode == "fullscreen") {
    image = capture_main_display(source);
  } else if (mode == "active_window") {
    image = capture_front_window(source);
  } else {
    return util::unexpected(fmt::format(kUnsupportedMode, mode));
  }
  if (!image) return util::unexpected(std::move(image).error());
  auto png = encode_png(*image);
  if (!png) return util::unexpected(fmt::format(kPngFailed, png.error()));
  return png;
}

util::Expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
  // Widened before multiplying, as 65536 x 65536 would wrap to 0 in 32 bits. libpng gets a bare
  // pointer below and would read past a buffer shorter than this.
  const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
  if (image.pixels.size() != expected) {
    return util::unexpected(fmt::format("pixel buffer holds {} bytes, expected {} for {}x{}", image.pixels.size(),
                                        expected, image.width, image.height));
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // The row stride of 0 in both calls tells libpng that rows are packed, width * 4 bytes each.
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return util::unexpected(std::move(why));
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return util::unexpected(std::move(why));
  }
  // The second call sets size to the bytes it wrote.
  out.resize(size);
  return out;
}

}  // namespace quorvel::core::capture

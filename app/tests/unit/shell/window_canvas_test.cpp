// The saved canvas colour: what is written reads back, and a file that is missing, torn,
// oversized or not a record gives nothing (the window then opens dark) instead of a
// wrong colour or a crash.
#include "lib/window_canvas.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace quorvel::app;
namespace fs = std::filesystem;

void put_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(WindowCanvas, SavedColourLoadsBackAndASecondSaveReplacesIt) {
  quorvel::test::TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "app";  // does not exist yet
  ASSERT_TRUE(save_canvas(dir, CanvasColor{0xf5, 0xf7, 0xfa}));
  EXPECT_EQ(load_canvas(dir), (CanvasColor{0xf5, 0xf7, 0xfa}));
  std::ifstream in(dir / kCanvasFile);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"color\": \"#f5f7fa\"\n}");

  // Over a torn record the next save writes a whole one.
  put_file(dir / kCanvasFile, "{\"color\": \"#f5");
  EXPECT_FALSE(load_canvas(dir));
  ASSERT_TRUE(save_canvas(dir, kDefaultCanvas));
  EXPECT_EQ(load_canvas(dir), kDefaultCanvas);
}

TEST(WindowCanvas, ColourTextIsHashAndSixHexDigits) {
  EXPECT_EQ(parse_canvas_color("#0b1220"), kDefaultCanvas);
  EXPECT_EQ(parse_canvas_color("#F5F7FA"), (CanvasColor{0xf5, 0xf7, 0xfa}));
  EXPECT_EQ(canvas_color_text(CanvasColor{0xf5, 0x07, 0xfa}), "#f507fa");
  const std::vector<std::string> bad{"", "#", "f5f7fa", "#f5f7f", "#f5f7fa0", "#f5f7fg", "# 5f7fa",
                                     "rgb(245, 247, 250)", "#fff", std::string("#f5f7\0a", 7)};
  for (const auto& text : bad) {
    EXPECT_FALSE(parse_canvas_color(text)) << text;
  }
}

TEST(WindowCanvas, UnusableRecordGivesNothing) {
  for (const std::string text : {
           "",
           "not json",
           "[]",
           R"("#f5f7fa")",
           "{}",
           R"({"colour":"#f5f7fa"})",
           R"({"color":16119290})",
           R"({"color":null})",
           R"({"color":"#f5f7f"})",
           R"({"color":"#f5f7fa")",
       }) {
    EXPECT_FALSE(parse_canvas(text)) << text;
  }
  EXPECT_EQ(parse_canvas(R"({"color":"#F5F7FA","later":true})"), (CanvasColor{0xf5, 0xf7, 0xfa}));
}

TEST(WindowCanvas, MissingOversizedOrOddFilesGiveNothing) {
  quorvel::test::TempDir tmp;
  const fs::path dir = tmp.path();
  EXPECT_FALSE(load_canvas(dir / "absent"));
  EXPECT_FALSE(load_canvas(dir));

  // A record padded past the 1 KiB the reader takes is refused; one just inside is read.
  const std::string record = R"({"color":"#f5f7fa"})";
  put_file(dir / kCanvasFile, record + std::string(1024 - record.size(), ' '));
  EXPECT_EQ(load_canvas(dir), (CanvasColor{0xf5, 0xf7, 0xfa}));
  put_file(dir / kCanvasFile, record + std::string(1025 - record.size(), ' '));
  EXPECT_FALSE(load_canvas(dir));

  // A directory where the file belongs: nothing to read, and a save fails with a text.
  fs::remove(dir / kCanvasFile);
  fs::create_directory(dir / kCanvasFile);
  EXPECT_FALSE(load_canvas(dir));
  const auto saved = save_canvas(dir, kDefaultCanvas);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_TRUE(fs::is_directory(dir / kCanvasFile));
}

}  // namespace

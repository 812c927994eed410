// The saved main-window geometry as text: what is written reads back, and text that is
// not a usable record gives nothing rather than a window off screen or a sliver.
#include "main/geometry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quorvel::app::shell;

TEST(WindowGeometryText, WrittenRecordReadsBack) {
  const WindowGeometry g{-20, 35, 1200, 800, true};
  const auto back = parse_geometry(geometry_json(g));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->x, -20);
  EXPECT_EQ(back->y, 35);
  EXPECT_EQ(back->width, 1200);
  EXPECT_EQ(back->height, 800);
  EXPECT_TRUE(back->maximized);
}

TEST(WindowGeometryText, UnusableTextGivesNothing) {
  for (const std::string text : {
           "",
           "[]",
           R"({"x":0,"y":0,"width":1200,"height":800})",
           R"({"x":0,"y":0,"width":"1200","height":800,"maximized":false})",
           R"({"x":0,"y":0,"width":1200.5,"height":800,"maximized":false})",
           R"({"x":0,"y":0,"width":100,"height":800,"maximized":false})",
           R"({"x":0,"y":0,"width":1200,"height":20,"maximized":false})",
           R"({"x":0,"y":0,"width":99999,"height":800,"maximized":false})",
           R"({"x":0,"y":0,"width":1200,"height":800,"maximized":1})",
           R"({"x":0,"y":0,"width":1200,"height":800,"maximized":false)",
       }) {
    EXPECT_FALSE(parse_geometry(text)) << text;
  }
}

}  // namespace

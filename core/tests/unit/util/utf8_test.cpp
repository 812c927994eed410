#include "util/utf8.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::util;

TEST(Utf8, LossyTable) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    bool valid;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"한국어 é", "한국어 é", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"a\xFF" "b", "a" + R + "b", false},
      {"\xC0\xAF", R + R, false},                     // overlong lead bytes are each invalid
      {"\xE0\x80\x80", R + R + R, false},             // overlong 3-byte form
      {"\xED\xA0\x80", R + R + R, false},             // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, false},     // above U+10FFFF
      {"\xE2\x82", R, false},                         // truncated at end: one replacement
      {"\xE2\x82" "x", R + "x", false},               // truncated mid-text
      {"\xF0\x9F\x98", R, false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(Utf8, FloorNeverCutsACharacter) {
  std::string s = "a한b";  // 'a', 3 bytes, 'b'
  EXPECT_EQ(utf8_floor(s, 0), 0u);
  EXPECT_EQ(utf8_floor(s, 1), 1u);
  EXPECT_EQ(utf8_floor(s, 2), 1u);
  EXPECT_EQ(utf8_floor(s, 3), 1u);
  EXPECT_EQ(utf8_floor(s, 4), 4u);
  EXPECT_EQ(utf8_floor(s, 99), 5u);
}

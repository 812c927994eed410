#include "util/utf8.hpp"
#include "util/peer_limits.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::util;
namespace peer = quorvel::core::peer;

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

// The ASCII stretch is checked eight bytes at a time: a sequence anywhere in a longer
// text, at each offset of such a block and in the tail, is judged as on its own.
TEST(Utf8, SequencesAtEveryOffsetOfALongerText) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string seq, lossy;
    bool valid;
  } cases[] = {
      {"\xFF", R, false},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xE2\x82", R, false},
      {"\xED\xA0\x80", R + R + R, false},
      {"\x7F", "\x7F", true},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string in = std::string(at, 'a') + c.seq + std::string(20 - at, 'b');
      EXPECT_EQ(is_valid_utf8(in), c.valid) << testing::PrintToString(in);
      EXPECT_EQ(lossy_utf8(in), std::string(at, 'a') + c.lossy + std::string(20 - at, 'b'))
          << testing::PrintToString(in);
    }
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

TEST(Utf8, ExcerptCutsOnACharacterAndSaysSo) {
  const std::string R = "\xEF\xBF\xBD";
  const std::string cut(kExcerptCut);
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd" + cut},
      {"a한b", 3, "a" + cut},          // the cut falls inside 한
      {"a한b", 4, "a한" + cut},
      {"ab\xFF", 4, "ab" + cut},       // its U+FFFD would pass the limit
      {"a\xFF", 4, "a" + R},            // decoded, still within the limit
      {std::string(30'000'077, 'x'), 8, "xxxxxxxx" + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 16));
    EXPECT_EQ(utf8_excerpt(c.in, c.max), c.out);
  }
  EXPECT_EQ(utf8_excerpt(std::string(5000, 'y')).size(), peer::kErrorExcerptBytes + cut.size());
}

/*
 * Checks percent-encoding in both directions. Encoding works on bytes, keeps those in a ByteSet
 * and writes the others as upper-case hex; decoding must restore the input exactly or report where
 * it failed.
 */
#include "util/percent.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::util;

TEST(Percent, EncodesEverythingOutsideTheKeptSet) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c/d?e=f&g#h", "a%20b%2Bc%2Fd%3Fe%3Df%26g%23h"},
      {"100%", "100%25"},
      {"한", "%ED%95%9C"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.out);
    EXPECT_EQ(percent_decode(c.out).value(), c.in);
  }
}

TEST(Percent, CallerChoosesTheBytesLeftAlone) {
  // The additions go into a copy of the unreserved set. The question mark is not among them, so it
  // is still escaped.
  const ByteSet path_chars = ByteSet(unreserved_bytes()).add("/:@");
  EXPECT_EQ(percent_encode("/a b/c:d@e?", path_chars), "/a%20b/c:d@e%3F");
  EXPECT_EQ(percent_encode("abc", ByteSet()), "%61%62%63");
}

TEST(Percent, DecodingAcceptsEitherHexCaseAndKeepsPlus) {
  EXPECT_EQ(percent_decode("%e2%82%ac%E2%82%AC").value(), "€€");
  EXPECT_EQ(percent_decode("a+b").value(), "a+b");
}

TEST(Percent, MalformedEscapesAreRejected) {
  struct Case {
    std::string in;
    std::string error;
  };
  // The offset is that of the offending percent sign: in "ok%20%x1" the valid escape takes offsets
  // 2 to 4, so the error is at 5.
  const Case cases[] = {
      {"%", "invalid percent-encoding at offset 0"},
      {"ab%4", "invalid percent-encoding at offset 2"},
      {"%G0", "invalid percent-encoding at offset 0"},
      {"ok%20%x1", "invalid percent-encoding at offset 5"},
      {"%%41", "invalid percent-encoding at offset 0"},
  };
  for (const auto& c : cases) {
    auto r = percent_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error);
  }
}

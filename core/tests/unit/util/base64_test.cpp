/*
 * Checks base64 encoding and decoding across the four variants, which combine the standard or
 * URL-safe alphabet with padding or none. Known vectors fix the exact text in both directions, and
 * a round trip over longer inputs covers every variant. The decoder is held to be strict: input
 * that does not match the chosen variant exactly is refused with the offset where it went wrong.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::util;

TEST(Base64, Rfc4648VectorsRoundTripInEveryVariant) {
  struct Case {
    std::string bytes, padded, unpadded;
  };
  // The last case needs an explicit length, since its leading NUL would otherwise end the string.
  // Its bits regroup as 0, 15, 47 and 63, giving "APv/".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\0\xfb\xff", 3), "APv/", "APv/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.padded);
    EXPECT_EQ(base64_encode(c.bytes, Base64Variant::standard_no_padding), c.unpadded);
    auto d = base64_decode(c.padded);
    // Stops the test on a failed decode, before the result is dereferenced.
    ASSERT_TRUE(d) << c.padded << ": " << d.error();
    EXPECT_EQ(*d, c.bytes);
    auto u = base64_decode(c.unpadded, Base64Variant::standard_no_padding);
    ASSERT_TRUE(u) << c.unpadded << ": " << u.error();
    EXPECT_EQ(*u, c.bytes);
  }
}

TEST(Base64, UrlSafeAlphabet) {
  // These 24 bits split into 62, 63, 62, 63, so the text consists only of the two characters in
  // which the alphabets differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Variant::url_safe), "-_-_");
  EXPECT_EQ(base64_encode("\xfb\xff", Base64Variant::url_safe), "-_8=");
  EXPECT_EQ(base64_encode("\xfb\xff", Base64Variant::url_safe_no_padding), "-_8");
  EXPECT_EQ(base64_decode("-_8=", Base64Variant::url_safe).value(), "\xfb\xff");
  EXPECT_EQ(base64_decode("-_8", Base64Variant::url_safe_no_padding).value(), "\xfb\xff");
}

TEST(Base64, BadInputIsRejectedWithItsOffset) {
  struct Case {
    std::string text;
    Base64Variant variant;
    std::string error;
  };
  // Text that ends too early is reported at its length, so "Zg" fails at 2 and "Zg=" at 3. In
  // "Zh==" the h is 33, binary 100001, whose low four bits belong to no byte and must be zero; the
  // offset given is the one just after it.
  const Case cases[] = {
      {"Zg=", Base64Variant::standard, "invalid base64 at offset 3"},         // padding cut short
      {"Zg", Base64Variant::standard, "invalid base64 at offset 2"},          // padding missing
      {"Z", Base64Variant::standard_no_padding, "invalid base64 at offset 1"},  // 6 bits are no byte
      {"Zh==", Base64Variant::standard, "invalid base64 at offset 2"},        // non-zero trailing bits
      {"Zm9v\n", Base64Variant::standard, "invalid base64 at offset 4"},      // white space
      {"Zm*v", Base64Variant::standard, "invalid base64 at offset 2"},
      {"-_8=", Base64Variant::standard, "invalid base64 at offset 0"},        // URL alphabet in standard
      {"+/8=", Base64Variant::url_safe, "invalid base64 at offset 0"},        // standard alphabet in URL
      {"Zg==", Base64Variant::url_safe_no_padding, "invalid base64 at offset 2"},
      {"Zg==Zg==", Base64Variant::standard, "invalid base64 at offset 4"},    // data after padding
      {std::string("Zm\0v", 4), Base64Variant::standard, "invalid base64 at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, c.variant);
    // PrintToString keeps the NUL and the newline visible in the message. The result is
    // dereferenced only when the check fails, that is, when there is a value.
    ASSERT_FALSE(r) << testing::PrintToString(c.text) << " decoded to " << testing::PrintToString(*r);
    EXPECT_EQ(r.error(), c.error) << testing::PrintToString(c.text);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (auto v : {Base64Variant::standard, Base64Variant::standard_no_padding, Base64Variant::url_safe,
                 Base64Variant::url_safe_no_padding}) {
    // 37 leaves remainder 1 when divided by 3, so successive lengths go through all three tail
    // shapes: 0, 37 and 74 leave 0, 1 and 2 bytes over.
    for (size_t n = 0; n <= all.size(); n += 37) {
      const std::string part = all.substr(0, n);
      EXPECT_EQ(base64_decode(base64_encode(part, v), v).value(), part);
    }
  }
}

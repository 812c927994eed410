/*
 * Checks the shape, uniqueness and spread of random identifiers and tokens, and the comparison of
 * tokens. The samples are large enough that a sound generator practically never fails by chance.
 */
#include "util/random.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace quorvel::core::util;

namespace {

// 8-4-4-4-12 lower-case hex, version nibble 4, variant bits 10.
bool canonical_v4(const std::string& u) {
  // The length check must come first, because the fixed positions read at the end rely on it.
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = u[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

}  // namespace

TEST(Uuid, IsVersion4LowerCaseCanonical) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 1000; ++i) {
    const std::string u = uuid_v4();
    EXPECT_TRUE(canonical_v4(u)) << u;
    variants.insert(u[19]);
    seen.insert(u);
  }
  // The variant digit has four legal values, and a thousand draws practically cannot miss one.
  EXPECT_EQ(variants.size(), 4u);
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(SessionToken, Has43CharactersFromTheAlphabetAndUsesAllOfIt) {
  std::map<char, int> counts;
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string t = generate_session_token();
    // 43 characters over 62 symbols carry about 256 bits.
    ASSERT_EQ(t.size(), 43u);
    for (char c : t) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << t;
      ++counts[c];
    }
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 86,000 draws over 62 symbols: about 1387 each. A biased or truncated alphabet
  // (say a modulo over 64, or a missing digit) falls far outside these bounds.
  ASSERT_EQ(counts.size(), 62u);
  for (const auto& [c, n] : counts) {
    // The standard deviation is about 37, so both bounds lie more than six deviations from the
    // mean.
    EXPECT_GT(n, 1150) << c;
    EXPECT_LT(n, 1650) << c;
  }
}

TEST(SessionToken, ConstantTimeEqual) {
  const std::string t = generate_session_token();
  std::string other = t;
  // Only the last character changes, and always to a different one, so a comparison that stops
  // early would be caught.
  other.back() = other.back() == 'a' ? 'b' : 'a';
  EXPECT_TRUE(constant_time_equal(t, std::string(t)));
  EXPECT_FALSE(constant_time_equal(t, other));
  // A prefix that matches in all its 42 characters must still differ by length.
  EXPECT_FALSE(constant_time_equal(t, t.substr(0, 42)));
  EXPECT_FALSE(constant_time_equal(t, ""));
  EXPECT_TRUE(constant_time_equal("", ""));
}

#include "util/secret_string.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using quorvel::core::util::SecretString;

namespace {

// Longer than the small-string buffer, so the text lives in an allocation we can watch.
const std::string kLong = "correct horse battery staple, well past any inline buffer";

bool zero_after_first(const char* p, size_t from, size_t to) {
  return std::all_of(p + from, p + to, [](char c) { return c == '\0'; });
}

}  // namespace

TEST(SecretString, ReassignmentZeroesEveryByteOfTheOldValue) {
  for (bool by_move : {false, true}) {
    SCOPED_TRACE(by_move ? "move" : "copy");
    SecretString s(kLong);
    const char* buf = s.expose().data();
    SecretString shorter("x");
    if (by_move) {
      s = std::move(shorter);
      EXPECT_TRUE(shorter.empty());
    } else {
      s = shorter;
    }
    EXPECT_EQ(s.expose(), "x");
    // A short value is written into the same allocation: what followed it must be gone.
    ASSERT_EQ(s.expose().data(), buf);
    EXPECT_TRUE(zero_after_first(buf, 1, kLong.size()));
  }
}

TEST(SecretString, MovedFromValueIsEmptyAndTheSecretTravels) {
  SecretString a(kLong);
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.expose(), kLong);
  EXPECT_EQ(b, SecretString(kLong));
}

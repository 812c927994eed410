/*
 * Checks a result type that holds either a value or an error string: reading each side, the
 * exception for a missing value, and values that are move-only or strings themselves.
 */
#include "util/expected.hpp"

#include <gtest/gtest.h>

#include <memory>

using quorvel::core::util::BadExpectedAccess;
using quorvel::core::util::Expected;
using quorvel::core::util::unexpected;

namespace {
Expected<int> parse(bool ok) {
  if (!ok) return unexpected("잘못된 값");
  return 7;
}
Expected<void> act(bool ok) {
  if (!ok) return unexpected(std::string("실패"));
  return {};
}
}  // namespace

TEST(Expected, ValueAndError) {
  auto a = parse(true);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 7);
  auto b = parse(false);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "잘못된 값");
  EXPECT_THROW((void)b.value(), BadExpectedAccess);
  EXPECT_EQ(b.value_or(3), 3);
  EXPECT_TRUE(act(true));
  EXPECT_EQ(act(false).error(), "실패");
}

TEST(Expected, MoveOnlyValue) {
  Expected<std::unique_ptr<int>> p = std::make_unique<int>(5);
  // value() is called on an rvalue so that the pointer can be moved out; a unique_ptr cannot be
  // copied.
  std::unique_ptr<int> q = std::move(p).value();
  EXPECT_EQ(*q, 5);
}

// Value and error are both strings here, so a plain string must become the value; an error has to
// come through unexpected().
TEST(Expected, StringValueIsNotTakenForError) {
  Expected<std::string> s = std::string("값");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "값");
}

// Built as a release build is (NDEBUG, and on its own, outside the unity batches: see
// cmake/Quorvel.cmake), so a check that went with the asserts would fail here.
#ifndef NDEBUG
#define NDEBUG
#endif

#include "util/invariant.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cassert>
#include <string>
#include <type_traits>
#include <vector>

namespace invariant_probe {

void require_three(const std::vector<int>& v) { QUORVEL_INVARIANT(v.size() == 3); }
constexpr int kRequireThreeLine = __LINE__ - 1;

template <class A, class B>
void require_same() { QUORVEL_INVARIANT(std::is_same_v<A, B>); }
constexpr int kRequireSameLine = __LINE__ - 1;

}  // namespace invariant_probe

namespace {

// The function as the compiler spells it.
#if defined(__clang__)
constexpr const char* kRequireThreeName = "void invariant_probe::require_three(const std::vector<int> &)";
constexpr const char* kRequireSameName = "void invariant_probe::require_same() [A = int, B = long]";
#else
constexpr const char* kRequireThreeName = "void invariant_probe::require_three(const std::vector<int>&)";
constexpr const char* kRequireSameName = "void invariant_probe::require_same() [with A = int; B = long int]";
#endif

std::string broken(const char* condition, int line, const char* function) {
  return std::string("quorvel: invariant broken: ") + condition + "\n  at " + __FILE__ + ":" +
         std::to_string(line) + ", in " + function + "\n";
}

TEST(Invariant, ABrokenOneNamesConditionPlaceAndFunctionThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(invariant_probe::require_three({1, 2}),
               ::testing::HasSubstr(broken("v.size() == 3", invariant_probe::kRequireThreeLine,
                                           kRequireThreeName)));
  // A condition with a comma in it is taken whole.
  EXPECT_DEATH((invariant_probe::require_same<int, long>()),
               ::testing::HasSubstr(broken("std::is_same_v<A, B>", invariant_probe::kRequireSameLine,
                                           kRequireSameName)));
}

TEST(Invariant, AHoldingOneEvaluatesItsConditionOnceAndGoesOn) {
  int evaluated = 0;
  QUORVEL_INVARIANT(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
  invariant_probe::require_three({1, 2, 3});
  invariant_probe::require_same<int, int>();
  assert(false && "asserts are off in this file, as in a release build");
}

}  // namespace

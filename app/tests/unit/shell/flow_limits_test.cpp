// The bounds of the output chain: the page's figures are the ones the back end names.
#include "util/flow_limits.hpp"

#include "page_figures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The page's figures of the output chain are the ones the back end names.
TEST(FlowLimits, ThePageFeedUsesTheChainsFigures) {
  auto page = quorvel::test::page_figures("src/terminal/outputFeed.ts");
  namespace flow = quorvel::core::flow;
  const std::vector<std::pair<std::string, long long>> chain = {
      {"FEED_HIGH", flow::kFeedHighBytes},       {"FEED_JOIN", flow::kFeedJoinBytes},
      {"FEED_PACED", flow::kFeedPacedBytes},     {"FEED_YIELD_MS", flow::kFeedYieldMs},
      {"INPUT_PRIORITY_MS", flow::kInputPriorityMs},
  };
  for (const auto& [name, value] : chain) {
    ASSERT_TRUE(page.contains(name)) << name << " is not a plain figure in outputFeed.ts";
    EXPECT_EQ(page[name], value) << name;
  }
  // The page never holds more than the session's output in flight.
  EXPECT_EQ(flow::kFeedHighBytes, flow::kOutputInFlightBytes);
}

}  // namespace

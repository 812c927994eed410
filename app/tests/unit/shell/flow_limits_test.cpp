// The bounds of the output chain: the page's figures are the ones the back end names.
#include "util/flow_limits.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The page's figures of the output chain are the ones the back end names.
TEST(FlowLimits, ThePageFeedUsesTheChainsFigures) {
  std::ifstream in(std::string(QUORVEL_APP_SOURCE_DIR) + "/src/terminal/outputFeed.ts", std::ios::binary);
  ASSERT_TRUE(in) << "outputFeed.ts not found";
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::map<std::string, long long> page;
  const std::regex line(R"(export const ([A-Z_]+) = (\d+)(?: << (\d+))?;)");
  for (std::sregex_iterator it(source.begin(), source.end(), line), end; it != end; ++it) {
    const long long base = std::stoll((*it)[2].str());
    page[(*it)[1].str()] = (*it)[3].matched ? base << std::stoi((*it)[3].str()) : base;
  }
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

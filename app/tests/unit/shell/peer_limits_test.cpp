// What a shell's output may make the page hold: the page keeps the bounds the back end
// names, so neither side holds more than the other expects.
#include "util/peer_limits.hpp"

#include "page_figures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace peer = quorvel::core::peer;

TEST(PeerLimits, ThePagesCopiesAreTheBackEndsBounds) {
  struct Copy {
    std::string module;
    std::string name;
    long long value;
  };
  const std::vector<Copy> copies = {
      {"src/ports/stores.ts", "MAX_DETECTED_PER_SESSION", peer::kDetectedPorts},
      {"src/lib/earlyOutput.ts", "EARLY_OUTPUT_ROW_BYTES", peer::kEarlyOutputRowBytes},
      {"src/lib/earlyOutput.ts", "EARLY_OUTPUT_CEILING_BYTES", peer::kEarlyOutputBytes},
      {"src/lib/ipc.ts", "EARLY_OUTPUT_MAX_SESSIONS", peer::kEarlyOutputSessions},
  };
  for (const auto& c : copies) {
    auto page = quorvel::test::page_figures(c.module);
    ASSERT_TRUE(page.contains(c.name)) << c.name << " is not a plain figure in " << c.module;
    EXPECT_EQ(page[c.name], c.value) << c.module << ": " << c.name;
  }
}

}  // namespace

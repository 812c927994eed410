// A real stdio server whose tool list is large: past a tool's or the list's byte bound the
// start fails with the bound's text, and this process holds a bounded part of what was sent.
#include "mcp/client/client.hpp"

#include "support/async_run.hpp"
#include "support/process_probe.hpp"
#include "util/peer_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

using namespace quorvel::core::mcp;
namespace peer = quorvel::core::peer;
using peer::kListItemBytes;
using peer::kListBytes;
using client::McpClient;
using quorvel::test::AsyncRunner;

namespace {

const std::string kPagesServer = std::string(QUORVEL_FIXTURES_DIR) + "/mcp_stdio_server.py";

types::McpServerConfig pages_config(int pages, int per_page, std::size_t tool_bytes) {
  types::McpServerConfig c;
  c.id = "pages";
  c.name = "pages";
  c.transport = types::StdioTransport{};
  c.command = "python3";
  c.args = {kPagesServer, "--tool-pages",
            std::to_string(pages) + "," + std::to_string(per_page) + "," + std::to_string(tool_bytes)};
  return c;
}


// A whole list's bound of 4 MiB: four items of 1 MiB reach it, so a list is taken past it
// without sending the 64 MiB of the shipped bound (which takes minutes on two cores here).
constexpr std::size_t kSmallListBytes = std::size_t{4} << 20;
client::ClientOptions small_list_options() {
  client::ClientOptions o;
  o.max_list_bytes = kSmallListBytes;
  return o;
}

}  // namespace

TEST(McpClientListBounds, TheShippedListBoundIs64MiB) {
  EXPECT_EQ(client::ClientOptions{}.max_list_bytes, std::size_t{64} << 20);
  EXPECT_EQ(peer::kListBytes, std::size_t{64} << 20);
}

TEST(McpClientListBounds, ToolListsPastTheirByteBoundsFailTheStart) {
  const std::string one_too_large = "예상치 못한 응답: tools/list 항목 하나가 1048576바이트를 넘었습니다: t0000";
  const std::string all_too_large = "예상치 못한 응답: tools/list 항목이 모두 4194304바이트를 넘었습니다";
  struct Case {
    const char* name;
    int pages, per_page;
    std::size_t tool_bytes;
    std::string error;  // empty: the start succeeds
    peer::Bound bound;  // the one crossed, when it fails
    // How far the start may raise this process's peak, when it fails.
    long peak_bound_kb;
  } cases[] = {
      // 200 tools of 6 MB: without the bounds all 1.2 GB were kept, and a page or two is
      // read here.
      {"200 tools of 6 MB", 100, 2, 6'000'000, one_too_large, peer::Bound::ListItemBytes, 160 * 1024},
      {"a tool one byte past its bound", 1, 1, peer::kListItemBytes + 1, one_too_large, peer::Bound::ListItemBytes,
       64 * 1024},
      {"a tool at its bound", 1, 1, peer::kListItemBytes, "", {}, 0},
      // 4 tools of 1 MiB, the whole bound, and the cursor of 2 bytes takes it past; without
      // the bound the list was kept.
      {"a list just past its bound", 2, 2, peer::kListItemBytes, all_too_large, peer::Bound::ListBytes, 64 * 1024},
  };
  AsyncRunner rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = quorvel::test::reset_peak_kb();
    const auto start = std::chrono::steady_clock::now();
    auto r = rt.run(
        McpClient::connect(rt.executor(), pages_config(c.pages, c.per_page, c.tool_bytes), small_list_options()),
        std::chrono::seconds(120));
    const long peak = quorvel::test::status_kb(0, "VmHWM");
    std::printf("%s: peak %ld kB over %ld kB before, %lld ms\n", c.name, peak - before, before,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ((*r)->tools().size(), static_cast<std::size_t>(c.pages * c.per_page));
      EXPECT_EQ((*r)->tools().back().inputSchema.text().size() + 5, c.tool_bytes);
      rt.run((*r)->disconnect());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, client::McpClientError::Kind::OverLimit);
    EXPECT_EQ(r.error().bound, c.bound);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_LT(peak - before, c.peak_bound_kb) << "peak " << peak << " kB, before " << before << " kB";
  }
}

// Resource and prompt lists are kept whole too: past an item's or the list's byte bound the
// start fails with the bound's text; at the bound it succeeds.
namespace {
void expect_list_bounds(const std::string& kind) {
  AsyncRunner rt;
  const std::string prefix = "예상치 못한 응답: " + kind + "/list 항목";
  const std::string one_too_large = prefix + " 하나가 1048576바이트를 넘었습니다: " + kind.substr(0, 1) + "0000";
  const std::string all_too_large = prefix + "이 모두 4194304바이트를 넘었습니다";
  struct Case {
    const char* name;
    int pages, per_page;
    std::size_t item_bytes;
    std::string error;  // empty: the start succeeds
    peer::Bound bound;  // the one crossed, when it fails
  } cases[] = {
      {"an item one byte past its bound", 1, 1, peer::kListItemBytes + 1, one_too_large, peer::Bound::ListItemBytes},
      {"an item at its bound", 1, 1, peer::kListItemBytes, "", {}},
      // 4 items of 1 MiB, the whole bound, and the cursor of 2 bytes takes it past.
      {"a list just past its bound", 2, 2, peer::kListItemBytes, all_too_large, peer::Bound::ListBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kind + ": " + c.name);
    types::McpServerConfig config = pages_config(1, 1, 64);
    config.args.push_back("--list-pages");
    config.args.push_back(kind + "," + std::to_string(c.pages) + "," + std::to_string(c.per_page) + "," +
                          std::to_string(c.item_bytes));
    auto r = rt.run(McpClient::connect(rt.executor(), config, small_list_options()), std::chrono::seconds(120));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      const std::size_t listed = kind == "resources" ? (*r)->resources().size() : (*r)->prompts().size();
      EXPECT_EQ(listed, static_cast<std::size_t>(c.pages * c.per_page));
      rt.run((*r)->disconnect());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, client::McpClientError::Kind::OverLimit);
    EXPECT_EQ(r.error().bound, c.bound);
    EXPECT_EQ(r.error().display(), c.error);
  }
}
}  // namespace

TEST(McpClientListBounds, ResourceListsPastTheirByteBoundsFailTheStart) { expect_list_bounds("resources"); }
TEST(McpClientListBounds, PromptListsPastTheirByteBoundsFailTheStart) { expect_list_bounds("prompts"); }

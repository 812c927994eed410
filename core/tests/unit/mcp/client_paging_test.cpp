// The client's paged listings and request ids against a scriptable stdio server.
#include "mcp/client/client.hpp"

#include "support/async_run.hpp"

#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace quorvel::core::mcp;
using client::McpClient;
using quorvel::test::AsyncRunner;

namespace {

const std::string kPager = std::string(QUORVEL_FIXTURES_DIR) + "/mcp_pager.py";

types::McpServerConfig pager(std::string pages) {
  return types::McpServerConfig{"pager", "pager", types::StdioTransport{}, "python3",
                                {kPager, "--pages", std::move(pages)}, {}, false, std::nullopt};
}

asio::awaitable<McpClient::Result<McpClient::Ptr>> connect(asio::any_io_executor ex, std::string pages) {
  auto op = McpClient::connect(ex, pager(std::move(pages)));
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<McpClient::Result<types::ToolCallResult>> call(McpClient::Ptr c, std::string name) {
  auto r = co_await c->call_tool(std::move(name), {});
  co_return r;
}

}  // namespace

TEST(McpClientPaging, PagesAreJoinedInOrderAndIdsCountFromOne) {
  AsyncRunner rt;
  auto c = rt.run(connect(rt.executor(), "3"), std::chrono::seconds(60));
  ASSERT_TRUE(c) << c.error().display();
  std::vector<std::string> names;
  for (const auto& t : (*c)->tools()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"t1", "ids", "t2", "t3"}));
  auto r = rt.run(call(*c, "ids"), std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().display();
  // initialize, three pages, this call: one counter from 1, no id used twice.
  EXPECT_EQ(std::get<types::TextContent>(r->content.at(0)).text, "[1, 2, 3, 4, 5]");
  rt.run((*c)->disconnect(), std::chrono::seconds(60));
}

TEST(McpClientPaging, ARepeatedOrEndlessCursorFailsTheConnect) {
  const struct {
    const char* pages;
    const char* error;
  } cases[] = {
      {"repeat", "예상치 못한 응답: tools/list 페이지 커서가 반복되었습니다: 1"},
      {"endless", "예상치 못한 응답: tools/list 페이지가 1000개를 넘었습니다"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pages);
    AsyncRunner rt;
    auto c = rt.run(connect(rt.executor(), tc.pages), std::chrono::seconds(120));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), tc.error);
  }
}

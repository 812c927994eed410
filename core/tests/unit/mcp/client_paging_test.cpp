// The client's paged listings and request ids against a scripted JSON-RPC peer.
#include "mcp/client/client.hpp"

#include "support/async_run.hpp"
#include "support/scripted_transport.hpp"
#include "util/peer_limits.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace quorvel::core::mcp;
namespace peer = quorvel::core::peer;
using client::McpClient;
using client::McpClientError;
using quorvel::test::AsyncRunner;
using quorvel::test::ScriptedTransport;
using Json = types::Json;

namespace {

// The stdio entry names no command. connect() hands the scripted peer to connect_over beside this
// config, and the peer answers for the server.
types::McpServerConfig pager() {
  return types::McpServerConfig{"pager", "pager", types::StdioTransport{}, std::nullopt, {}, {}, false, std::nullopt};
}

// Passes its share of the peer on to connect_over. A test that wants to question the peer
// afterwards gives a copy of its pointer; connect_and_drop gives its only one, so that nothing
// here keeps the peer alive.
asio::awaitable<McpClient::Result<McpClient::Ptr>> connect(std::shared_ptr<ScriptedTransport> peer) {
  auto op = McpClient::connect_over(pager(), std::move(peer));
  auto r = co_await std::move(op);
  co_return r;
}

// Takes the client and the name by value, so both live in the coroutine's frame while it is
// suspended. A reference to the string made from a literal at the call site would depend on the
// caller's temporary.
asio::awaitable<McpClient::Result<types::ToolCallResult>> call(McpClient::Ptr c, std::string name) {
  auto r = co_await c->call_tool(std::move(name), {});
  co_return r;
}

// One page of a listing: items under `key`, and the cursor of the next page if any.
Json page(const char* key, std::vector<Json> items, std::optional<std::string> next) {
  // The nested braces make an object with one member, and the vector becomes a JSON array even
  // when it is empty, so a page without items carries [] and not null.
  Json p = {{key, std::move(items)}};
  // The member is left out on a last page, not set to null: its absence is what ends the paging.
  if (next) p["nextCursor"] = *next;
  return p;
}
Json tool_entry(const std::string& name) { return {{"name", name}, {"inputSchema", {{"type", "object"}}}}; }
// The params that a request for a later page must carry. The first page's request has none, which
// the scripts write as std::nullopt.
Json cursor(const std::string& c) { return {{"cursor", c}}; }

// Works for tools, resources and prompts alike, since it needs only a name member. The order is
// kept, so comparing the result also checks the order in which pages were joined.
template <class T>
std::vector<std::string> names(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.name);
  return out;
}

}  // namespace

// The first request has no cursor and brings t1, ids and cursor "1"; cursor "1" brings t2 and "2";
// cursor "2" brings t3 and no cursor, so the client stops after three pages. The tool called
// afterwards comes from the first page, whose items must outlast the later ones.
TEST(McpClientPaging, PagesAreJoinedInOrderAndIdsCountFromOne) {
  auto peer = std::make_shared<ScriptedTransport>();
  peer->handshake({{"tools", Json::object()}})
      .answer("tools/list", std::nullopt, page("tools", {tool_entry("t1"), tool_entry("ids")}, "1"))
      .answer("tools/list", cursor("1"), page("tools", {tool_entry("t2")}, "2"))
      .answer("tools/list", cursor("2"), page("tools", {tool_entry("t3")}, std::nullopt))
      .answer("tools/call", Json{{"name", "ids"}, {"arguments", Json::object()}},
              {{"content", {{{"type", "text"}, {"text", "called"}}}}});
  AsyncRunner rt;
  auto c = rt.run(connect(peer));
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(names((*c)->tools()), (std::vector<std::string>{"t1", "ids", "t2", "t3"}));
  // The empty arguments given by call() must go out as an empty object: the script expects the
  // member "arguments" to be there.
  auto r = rt.run(call(*c, "ids"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(std::get<types::TextContent>(r->content.at(0)).text, "called");
  // initialize, three pages, this call: one counter from 1, no id used twice.
  EXPECT_EQ(peer->request_ids(), (std::vector<types::JsonRpcId>{1, 2, 3, 4, 5}));
  // disconnect is a coroutine as well and does nothing until it is run, so it goes through the
  // runner like the calls.
  rt.run((*c)->disconnect());
}

// Tools are listed first and end with one empty page, then come resources, then prompts. The
// script's steps are met in order, so this sequence is part of what the test fixes, and each list
// must start again without a cursor.
TEST(McpClientPaging, ResourcesAndPromptsFollowTheirCursorsToo) {
  auto peer = std::make_shared<ScriptedTransport>();
  peer->handshake({{"tools", Json::object()}, {"resources", Json::object()}, {"prompts", Json::object()}})
      .answer("tools/list", std::nullopt, page("tools", {}, std::nullopt))
      .answer("resources/list", std::nullopt, page("resources", {{{"uri", "mem:a"}, {"name", "a"}}}, "r2"))
      .answer("resources/list", cursor("r2"), page("resources", {{{"uri", "mem:b"}, {"name", "b"}}}, std::nullopt))
      .answer("prompts/list", std::nullopt, page("prompts", {{{"name", "p1"}}}, "p2"))
      .answer("prompts/list", cursor("p2"), page("prompts", {{{"name", "p2"}}}, std::nullopt));
  AsyncRunner rt;
  auto c = rt.run(connect(peer));
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(names((*c)->resources()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names((*c)->prompts()), (std::vector<std::string>{"p1", "p2"}));
}

// The item bound holds over the pages of a resource list as over a tool list's: a page
// that would take it past fails the connect.
TEST(McpClientPaging, AResourceListPastTheItemBoundOverItsPagesFailsTheConnect) {
  // Makes n resources numbered from `from`. The second page goes on where the first ended, so no
  // uri or name comes twice and the number of items is the only thing wrong with the list.
  auto resources = [](int from, int n) {
    std::vector<Json> out;
    for (int i = from; i < from + n; ++i) out.push_back({{"uri", "mem:" + std::to_string(i)}, {"name", std::to_string(i)}});
    return out;
  };
  // One short of the bound, so that neither page passes it alone. With the 10000 of the text
  // below, the first page holds 0 to 9998 and the second adds 9999 and 10000, which makes 10001
  // items.
  const int first = static_cast<int>(peer::kListItems) - 1;
  auto peer = std::make_shared<ScriptedTransport>();
  peer->handshake({{"tools", Json::object()}, {"resources", Json::object()}})
      .answer("tools/list", std::nullopt, page("tools", {}, std::nullopt))
      .answer("resources/list", std::nullopt, page("resources", resources(0, first), "r2"))
      .answer("resources/list", cursor("r2"), page("resources", resources(first, 2), std::nullopt));
  AsyncRunner rt;
  auto c = rt.run(connect(peer));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, McpClientError::Kind::OverLimit);
  EXPECT_EQ(c.error().bound, peer::Bound::ListItems);
  EXPECT_EQ(c.error().display(), "예상치 못한 응답: resources/list 항목이 10000개를 넘었습니다");
  // Both pages must have been asked for. A client that gave up after the first would leave a step
  // of the script unused.
  peer->expect_done();
}

// Two ways in which a server could keep the client paging for ever. A cursor seen before is an
// unexpected response; cursors that are new each time can be stopped only by counting pages, which
// is a bound crossed.
TEST(McpClientPaging, ARepeatedOrEndlessCursorFailsTheConnect) {
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing; they get the
    // peer as their argument.
    void (*script)(ScriptedTransport&);
    const char* error;
    McpClientError::Kind kind;
    peer::Bound bound;  // OverLimit only
  } cases[] = {
      {"repeat",
       [](ScriptedTransport& p) {
         // The second page names the cursor it was itself fetched with. The client must notice
         // this before it sends a third request, for which the script has no step.
         p.answer("tools/list", std::nullopt, page("tools", {tool_entry("t1")}, "1"))
             .answer("tools/list", cursor("1"), page("tools", {tool_entry("t2")}, "1"));
       },
       "예상치 못한 응답: tools/list 페이지 커서가 반복되었습니다: 1", McpClientError::Kind::UnexpectedResponse, {}},
      {"endless",
       [](ScriptedTransport& p) {
         // Pages 0..999 each point at the next; the client must not ask for page 1000.
         p.answer("tools/list", std::nullopt, page("tools", {tool_entry("t1")}, "1"));
         // Adds 999 pages to the one above, 1000 in all. The last, n = 999, holds t1000 and points
         // at cursor "1000", for which there is no step. With one tool a page the list stays at
         // 1000 items, far below the item bound, so the page bound is the one met.
         for (int n = 1; n < 1000; ++n) {
           p.answer("tools/list", cursor(std::to_string(n)),
                    page("tools", {tool_entry("t" + std::to_string(n + 1))}, std::to_string(n + 1)));
         }
       },
       "예상치 못한 응답: tools/list 페이지가 1000개를 넘었습니다", McpClientError::Kind::OverLimit,
       peer::Bound::ListPages},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto peer = std::make_shared<ScriptedTransport>();
    peer->handshake({{"tools", Json::object()}});
    tc.script(*peer);
    AsyncRunner rt;
    auto c = rt.run(connect(peer));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, tc.kind);
    // The repeat case leaves its bound value-initialized, which is still some value of the enum,
    // so the bound is compared only where the kind gives it a meaning.
    if (tc.kind == McpClientError::Kind::OverLimit) {
      EXPECT_EQ(c.error().bound, tc.bound);
    }
    EXPECT_EQ(c.error().display(), tc.error);
    peer->expect_done();
  }
}

// The pages read so far do not count as a partial success: t1 has arrived when the second request
// fails, and the connect still returns the error, with the server's code and message in its text.
TEST(McpClientPaging, AnErrorOnALaterPageFailsTheConnect) {
  auto peer = std::make_shared<ScriptedTransport>();
  peer->handshake({{"tools", Json::object()}})
      .answer("tools/list", std::nullopt, page("tools", {tool_entry("t1")}, "1"))
      .fail("tools/list", cursor("1"), -32603, "page lost");
  AsyncRunner rt;
  auto c = rt.run(connect(peer));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "서버 에러 (code=-32603): page lost");
}

namespace {

// Connects over the peer and drops both, so steps left are reported here.
void connect_and_drop(std::shared_ptr<ScriptedTransport> peer) {
  AsyncRunner rt;
  // The result is not looked at, since the callers expect the script to go wrong. It is destroyed
  // before the runner, in reverse order of declaration, so the client ends while its executor
  // still exists.
  auto c = rt.run(connect(std::move(peer)));
}

// The script has no handshake, so the client's first request, initialize, meets the step for
// tools/list.
void unexpected_request() {
  auto peer = std::make_shared<ScriptedTransport>();
  peer->answer("tools/list", std::nullopt, page("tools", {}, std::nullopt));
  connect_and_drop(std::move(peer));
}

void missing_request() {
  // No tools capability: the client never lists tools.
  auto peer = std::make_shared<ScriptedTransport>();
  // The handshake takes up steps 1 and 2, so the listing is step 3, the number the expected
  // failure names.
  peer->handshake(Json::object()).answer("tools/list", std::nullopt, page("tools", {}, std::nullopt));
  connect_and_drop(std::move(peer));
}

}  // namespace

TEST(ScriptedTransport, AnUnexpectedOrMissingRequestFailsTheTest) {
  // The macro runs the function and passes only if it causes exactly one non-fatal failure holding
  // this text, whichever thread reports it. The text stops at the opening brace, so it does not
  // depend on what initialize sends.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(unexpected_request(),
                                         "scripted transport: step 1 expects request \"tools/list\" with params "
                                         "none, got request \"initialize\" with params {");
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(missing_request(),
                                         "scripted transport: 1 step(s) never reached; step 3 expects request "
                                         "\"tools/list\" with params none");
}

// An error over a bound shows as the error that met it always showed: the transport's for a
// message's bounds, an unexpected response's for a list's.
TEST(McpClientError, AnErrorOverABoundShowsAsBefore) {
  const struct {
    peer::Bound bound;
    const char* text;
    const char* shown;
  } cases[] = {
      {peer::Bound::ListPages, "tools/list 페이지가 1000개를 넘었습니다",
       "예상치 못한 응답: tools/list 페이지가 1000개를 넘었습니다"},
      {peer::Bound::ListItems, "resources/list 항목이 10000개를 넘었습니다",
       "예상치 못한 응답: resources/list 항목이 10000개를 넘었습니다"},
      {peer::Bound::ListItemBytes, "tools/list 항목 하나가 1048576바이트를 넘었습니다: t0000",
       "예상치 못한 응답: tools/list 항목 하나가 1048576바이트를 넘었습니다: t0000"},
      {peer::Bound::ListBytes, "prompts/list 항목이 모두 67108864바이트를 넘었습니다",
       "예상치 못한 응답: prompts/list 항목이 모두 67108864바이트를 넘었습니다"},
      {peer::Bound::ServerHeadBytes, "연결 실패: 응답 헤더가 한도(65536바이트)를 넘었습니다",
       "트랜스포트 에러 (http): 연결 실패: 응답 헤더가 한도(65536바이트)를 넘었습니다"},
      {peer::Bound::ServerMessageBytes, "응답 파싱 실패: 응답 바디가 한도(67108864바이트)를 넘었습니다",
       "트랜스포트 에러 (http): 응답 파싱 실패: 응답 바디가 한도(67108864바이트)를 넘었습니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // over_limit gets the bare text, and display() must choose the prefix from the bound: the four
    // list bounds give that of an unexpected response, the two Server bounds that of the HTTP
    // transport.
    const McpClientError e = McpClientError::over_limit(c.bound, c.text);
    EXPECT_EQ(e.kind, McpClientError::Kind::OverLimit);
    EXPECT_EQ(e.bound, c.bound);
    EXPECT_EQ(e.display(), c.shown);
  }
}

// The HTTP transport and client against MCP servers built with the SDK's own streamable
// HTTP server: stateless with JSON answers, and stateful with sessions and SSE answers.
#include "mcp/registry/registry.hpp"
#include "mcp/transport/http.hpp"

#include "support/async_run.hpp"
#include "support/line_child.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace asio = boost::asio;
namespace util = quorvel::core::util;
using namespace quorvel::core::mcp;
using quorvel::test::AsyncRunner;
using quorvel::test::LineChild;
using registry::McpRegistry;

namespace {

const std::string kServer = std::string(QUORVEL_FIXTURES_DIR) + "/node/mcp_http_server.mjs";

// The fixture server in one mode, on a port the system chose.
struct SdkServer {
  // Initialized before the constructor's body runs, so the process is already started when its
  // first line is read.
  LineChild child;
  std::string url;

  // Returns only once the server has announced its port, so url can be used straight away. It
  // throws on failure because GoogleTest's fatal assertions cannot be used in a constructor.
  explicit SdkServer(const std::string& mode) : child({"node", kServer, mode}) {
    auto line = child.read_line(std::chrono::seconds(60));
    if (!line || line->rfind("listening ", 0) != 0) throw std::runtime_error("the SDK server did not start");
    // "listening " is 10 characters long, so "listening 40123" leaves "40123" for the URL.
    url = "http://127.0.0.1:" + line->substr(10) + "/mcp";
  }
};

// Gives "ok" or the error's text, so a failed comparison shows why the start failed.
asio::awaitable<std::string> start(McpRegistry* reg, std::string id) {
  auto r = co_await reg->start_server(std::move(id));
  co_return r ? std::string("ok") : r.error().display();
}

// Names the server explicitly and goes through the registry, so no lookup by tool name is
// involved. The strings and arguments are owned by the coroutine frame while it is suspended.
asio::awaitable<McpRegistry::Result<types::ToolCallResult>> call(McpRegistry* reg, std::string server,
                                                                 std::string tool, transport::ToolArguments args) {
  auto op = reg->call_tool(std::move(server), std::move(tool), std::move(args));
  auto r = co_await std::move(op);
  co_return r;
}

// One raw exchange on a transport of its own: what the server's answer looked like.
asio::awaitable<util::Expected<transport::HttpTransport::Reply, transport::HttpTransportError>> raw_initialize(
    asio::any_io_executor ex, std::string url) {
  // The transport lives in this coroutine's frame and ends with it, so the probe shares no
  // transport with the client the registry starts later.
  auto t = transport::HttpTransport::create(ex, std::move(url));
  if (!t) co_return util::unexpected(std::move(t.error()));
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                     R"("capabilities":{},"clientInfo":{"name":"probe","version":"1"}}})";
  // do_post hands back the reply with its status and content type, which the test needs to tell a
  // JSON answer from an event stream.
  auto r = co_await t->do_post(std::move(body));
  co_return r;
}

// The transport is borrowed: the caller must keep it alive until the coroutine has finished.
asio::awaitable<util::Expected<types::JsonRpcResponse, transport::HttpTransportError>> list_tools(
    transport::HttpTransport* t) {
  auto req = types::JsonRpcRequest::make(7, "tools/list", std::nullopt);
  auto r = co_await t->send_request(std::move(req));
  co_return r;
}

// Placeholders stand in for a missing or non-text first item, so a wrong shape shows up as a
// readable mismatch in EXPECT_EQ and not as an exception.
std::string text_of(const types::ToolCallResult& r) {
  if (r.content.empty()) return "<no content>";
  const auto* t = std::get_if<types::TextContent>(&r.content[0]);
  return t ? t->text : "<not text>";
}

}  // namespace

TEST(SdkHttpServers, InitializeListAndCallEndToEnd) {
  struct Case {
    const char* mode;
    const char* content_type;  // how the server answers a POST
    bool session;
  };
  // The session column follows the mode: the stateless server gives out no session id, the
  // stateful one does.
  const Case cases[] = {
      {"stateless", "application/json", false},
      {"stateful", "text/event-stream", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case has its own server, runner and registry, so no session or connection carries over.
    // The server is declared first and so outlives the clients that talk to it.
    SdkServer server(c.mode);
    AsyncRunner rt;

    // The answer form this case is about, seen on the wire.
    auto probe = rt.run(raw_initialize(rt.executor(), server.url));
    ASSERT_TRUE(probe) << probe.error().display();
    EXPECT_EQ(probe->status, 200u);
    // Only the start is compared, because a content type may carry parameters such as a charset
    // after the media type.
    EXPECT_EQ(probe->content_type.rfind(c.content_type, 0), 0u) << probe->content_type;

    McpRegistry reg(rt.executor());
    ASSERT_TRUE(reg.register_server(
        types::McpServerConfig{"sdk", "SDK", types::HttpTransport{server.url}, std::nullopt, {}, {}, false, std::nullopt}));
    ASSERT_EQ(rt.run(start(&reg, "sdk")), "ok");
    auto client = reg.get_client("sdk");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->server_info());
    // The fixture puts its mode in its name, "sdk-http-stateless" for example, which confirms that
    // the client reached the server meant for this case.
    EXPECT_EQ(client->server_info()->name, std::string("sdk-http-") + c.mode);
    std::vector<std::string> names;
    for (const auto& t : client->tools()) names.push_back(t.name);
    // Vector equality also checks the order, so the tools must arrive as echo, then add, with
    // nothing else.
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "add"}));
    // This reference points into the client and must not be used once the client has been released
    // at the end of the loop.
    const auto& http = std::get<transport::HttpTransport>(client->transport());
    EXPECT_EQ(http.session().has_value(), c.session);

    auto echo = rt.run(call(&reg, "sdk", "echo", {{"message", "안녕 hello"}}));
    ASSERT_TRUE(echo) << echo.error().display();
    EXPECT_FALSE(echo->isError);
    EXPECT_EQ(text_of(*echo), "Echo: 안녕 hello");
    auto sum = rt.run(call(&reg, "sdk", "add", {{"a", 2}, {"b", 40}}));
    ASSERT_TRUE(sum) << sum.error().display();
    EXPECT_EQ(text_of(*sum), "42");
    // Arguments the tool's schema refuses come back as the server's error result.
    auto refused = rt.run(call(&reg, "sdk", "add", {{"a", "two"}, {"b", 40}}));
    // Two levels are checked: the call itself succeeded, so there is a result to read, and that
    // result carries the error flag. A refusal by the tool is not a transport failure.
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_TRUE(refused->isError);

    // Drops the test's reference before the registry stops the server.
    client.reset();
    ASSERT_TRUE(rt.run(reg.stop_server("sdk")));
  }
}

TEST(SdkHttpServers, StatefulServerRefusesAForeignSession) {
  // Both registrations below use this one process and URL, so the difference between the clients
  // can lie only in their sessions.
  SdkServer server("stateful");
  AsyncRunner rt;
  McpRegistry reg(rt.executor());
  ASSERT_TRUE(reg.register_server(
      types::McpServerConfig{"a", "A", types::HttpTransport{server.url}, std::nullopt, {}, {}, false, std::nullopt}));
  ASSERT_TRUE(reg.register_server(
      types::McpServerConfig{"b", "B", types::HttpTransport{server.url}, std::nullopt, {}, {}, false, std::nullopt}));
  ASSERT_EQ(rt.run(start(&reg, "a")), "ok");
  ASSERT_EQ(rt.run(start(&reg, "b")), "ok");
  // Two clients of one server hold two sessions, and each keeps its own.
  const auto sa = std::get<transport::HttpTransport>(reg.get_client("a")->transport()).session();
  // Kept as a copy of the optional, not a reference, so it does not depend on the temporary client
  // pointer.
  const auto sb = std::get<transport::HttpTransport>(reg.get_client("b")->transport()).session();
  ASSERT_TRUE(sa && sb);
  EXPECT_NE(*sa, *sb);
  for (const char* id : {"a", "b"}) {
    // Each client sends its own id as the message and must get the same id back, so both sessions
    // work while the other is open.
    auto r = rt.run(call(&reg, id, "echo", {{"message", id}}));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(text_of(*r), std::string("Echo: ") + id);
  }

  // A request without the session the server gave is refused with its status and body.
  auto bare = transport::HttpTransport::create(rt.executor(), server.url);
  ASSERT_TRUE(bare);
  // This transport has never sent initialize, so it has no session id to present.
  auto tools = rt.run(list_tools(&*bare));
  ASSERT_FALSE(tools);
  // Kind::Status means that the server did answer and its HTTP status was the failure, as opposed
  // to an exchange that broke off.
  EXPECT_EQ(tools.error().kind, transport::HttpTransportError::Kind::Status);
  EXPECT_EQ(tools.error().status, 400u);
  EXPECT_NE(tools.error().display().find("No valid session"), std::string::npos) << tools.error().display();
}

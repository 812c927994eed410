// The hub against real MCP servers from npm (installed by set-up from the lock file).
#include "mcp/registry/registry.hpp"
#include "mcp/router/router.hpp"

#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace asio = boost::asio;
using namespace quorvel::core::mcp;
using quorvel::test::AsyncRunner;
using quorvel::test::LogCapture;
using registry::McpRegistry;
using router::McpRouter;

namespace {

// Ends in a slash because stdio_config appends the script's path directly.
const std::string kNode = std::string(QUORVEL_FIXTURES_DIR) + "/node/node_modules/@modelcontextprotocol/";

// The script goes first in the argument list, as node expects, and the server's own arguments
// follow it. The id also serves as the display name.
types::McpServerConfig stdio_config(std::string id, std::string script, std::vector<std::string> args) {
  std::vector<std::string> all{kNode + script};
  for (auto& a : args) all.push_back(a);
  return types::McpServerConfig{id, id, types::StdioTransport{}, "node", all, {}, false, std::nullopt};
}

// Flattens the result to a string so that a failed ASSERT_EQ against "ok" prints the error's text.
// The registry is passed as a pointer and must outlive the coroutine; the tests ensure this by
// waiting in rt.run.
asio::awaitable<std::string> start_server(McpRegistry* reg, std::string id) {
  auto r = co_await reg->start_server(std::move(id));
  co_return r ? std::string("ok") : r.error().display();
}

// Only the tool's name is passed on, with no server id, so the router has to find the server that
// offers it.
asio::awaitable<McpRouter::Result<types::ToolCallResult>> route(McpRegistry* reg, std::string name,
                                                               transport::ToolArguments args) {
  auto op = McpRouter::call_tool(*reg, std::move(name), std::move(args));
  auto r = co_await std::move(op);
  co_return r;
}

// The real grace is 5 s per server; a server that ignores its closed stdin would make
// every stop wait that long.
const client::ClientOptions kShortGrace{{std::chrono::seconds(30), std::chrono::milliseconds(500)}, {}};

struct TempDir {
  std::filesystem::path path;
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer; the tag
  // "fs-one" gives a template of /tmp/qv-fs-one-XXXXXX.
  explicit TempDir(const char* tag) {
    std::string t = std::string("/tmp/qv-") + tag + "-XXXXXX";
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(NpmServers, EverythingOverStdio) {
  // Capturing starts before the server does, because the messages checked below can be logged as
  // early as the handshake.
  LogCapture cap({"quorvel_core::mcp::client", "quorvel_core::mcp::transport::stdio"});
  AsyncRunner rt;
  // Declared after the runner, so it is destroyed first, while the executor it was given still
  // exists.
  McpRegistry reg(rt.executor(), kShortGrace);
  ASSERT_TRUE(reg.register_server(stdio_config("everything", "server-everything/dist/index.js", {"stdio"})));
  ASSERT_EQ(rt.run(start_server(&reg, "everything"), std::chrono::seconds(60)), "ok");
  auto c = reg.get_client("everything");
  // A fatal check, since the lines below dereference the client.
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->tools().empty());
  EXPECT_FALSE(c->resources().empty());
  EXPECT_FALSE(c->prompts().empty());
  EXPECT_EQ(c->status().state, types::McpServerStatus::State::running);

  auto echo = rt.run(route(&reg, "echo", {{"message", "안녕 hello"}}));
  ASSERT_TRUE(echo) << echo.error().display();
  ASSERT_FALSE(echo->content.empty());
  // A substring is enough here: the server puts its own words around the message. The Korean text
  // also checks that UTF-8 survives the pipes both ways.
  EXPECT_NE(std::get<types::TextContent>(echo->content[0]).text.find("안녕 hello"), std::string::npos);

  // The server asks for our roots once initialized; its roots tool shows it got our empty list.
  EXPECT_TRUE(cap.wait_for("MCP 서버 요청 수신 method=roots/list"));
  auto roots = rt.run(route(&reg, "get-roots-list", {}));
  ASSERT_TRUE(roots) << roots.error().display();
  ASSERT_FALSE(roots->content.empty());
  EXPECT_NE(std::get<types::TextContent>(roots->content[0]).text.find("The client supports roots but no roots"),
            std::string::npos);

  // The pid has to be read while the client is at hand; after the stop it is the only means of
  // checking that the process is gone.
  pid_t pid = std::get<transport::StdioTransport>(c->transport()).pid();
  // The test gives up its own reference first, so it does not hold the client while the registry
  // stops the server.
  c.reset();
  ASSERT_TRUE(rt.run(reg.stop_server("everything")));
  EXPECT_TRUE(quorvel::test::process_gone(pid));
  // Either it exits once its stdin closes, or it is killed at the end of the grace.
  EXPECT_TRUE(cap.contains("MCP 서버 프로세스 정상 종료") || cap.contains("MCP 서버가 5초 내에 종료되지 않아 강제 종료"));
  // Stopping is not unregistering: the entry stays in the list, back in the registered state and
  // with its tools cleared.
  auto servers = reg.list_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].status.state, types::McpServerStatus::State::registered);
  EXPECT_TRUE(servers[0].tools.empty());
}

TEST(NpmServers, TwoFilesystemServersClashAndTheFirstServes) {
  LogCapture cap({"quorvel_core::mcp::router"});
  // Both directories are declared before the registry and so outlive it; they are removed only
  // after the servers' owner is gone.
  TempDir one("fs-one"), two("fs-two");
  std::ofstream(one.path / "only-in-one.txt") << "one";
  std::ofstream(two.path / "only-in-two.txt") << "two";
  AsyncRunner rt;
  McpRegistry reg(rt.executor(), kShortGrace);
  // The argument is the directory this server may serve. Each server gets a different one, which
  // lets the listing below reveal who answered.
  ASSERT_TRUE(reg.register_server(stdio_config("fs-a", "server-filesystem/dist/index.js", {one.path.string()})));
  ASSERT_TRUE(reg.register_server(stdio_config("fs-b", "server-filesystem/dist/index.js", {two.path.string()})));
  ASSERT_EQ(rt.run(start_server(&reg, "fs-a"), std::chrono::seconds(60)), "ok");
  ASSERT_EQ(rt.run(start_server(&reg, "fs-b"), std::chrono::seconds(60)), "ok");

  // Both servers offer list_directory, but only fs-a was given this path, so a successful listing
  // shows that the call went to the first server.
  auto listed = rt.run(route(&reg, "list_directory", {{"path", one.path.string()}}));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_FALSE(listed->isError);
  EXPECT_NE(std::get<types::TextContent>(listed->content.at(0)).text.find("only-in-one.txt"), std::string::npos);
  // The line is matched whole, including the order of the two ids, and one routed call must log it
  // exactly once.
  auto warns = cap.matching({"WARN quorvel_core::mcp::router: 도구 이름 충돌, 첫 번째 서버 사용 tool=list_directory servers=[\"fs-a\",\"fs-b\"]"});
  EXPECT_EQ(warns.size(), 1u);

  for (const char* id : {"fs-a", "fs-b"}) ASSERT_TRUE(rt.run(reg.stop_server(id)));
}

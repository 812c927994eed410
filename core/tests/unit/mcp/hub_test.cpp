// Client, registry and router over fake built-in handlers.
#include "mcp/registry/registry.hpp"
#include "mcp/router/router.hpp"

#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "util/json_record.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace asio = boost::asio;
using namespace quorvel::core::mcp;
using quorvel::core::util::unexpected;
using quorvel::test::AsyncRunner;
using quorvel::test::LogCapture;
using registry::McpRegistry;
using router::McpRouter;
using transport::BuiltinHandlerError;
using types::Json;

namespace {

// The default leaves out annotations altogether, which differs from passing an empty
// ToolAnnotations{}. The lifecycle test offers a tool of each kind and expects both to count as
// not read-only.
types::ToolDefinition tool(std::string name, std::optional<types::ToolAnnotations> ann = std::nullopt) {
  return types::ToolDefinition{std::move(name), std::nullopt, Json{{"type", "object"}}, ann};
}

// Calls to "meet" wait until `needed` of them are in progress at once (or 20 s have
// passed, and then answer "alone"): they can only all meet if they run concurrently.
struct Rendezvous {
  explicit Rendezvous(int n) : needed(n) {}
  const int needed;
  // Atomic because handlers of different servers share one Rendezvous and may run on different
  // threads. It only grows, so each object serves one meeting: once `needed` calls have arrived,
  // later ones pass straight through.
  std::atomic<int> arrived{0};
};

// The tool list is only what the handler advertises. call_tool never consults it, so tests can
// send unlisted names such as "soft_error" straight to a client or transport. The answer echoes
// handler id, tool name and arguments, which shows who was called and with what.
class FakeHandler : public transport::BuiltinHandler {
 public:
  // A zero delay answers without suspending. With no Rendezvous, "meet" is a tool like any other
  // and takes the delay if there is one.
  FakeHandler(std::string id, std::vector<types::ToolDefinition> tools, std::chrono::milliseconds delay = {},
              std::shared_ptr<Rendezvous> meet = nullptr)
      : id_(std::move(id)), tools_(std::move(tools)), delay_(delay), meet_(std::move(meet)) {}
  std::string id() const override { return id_; }
  // Resources are advertised on purpose: the lifecycle test finds none listed on the client, which
  // would prove nothing if the server had not claimed the capability. The "-server" name is what
  // the clash test expects as serverName.
  types::InitializeResult server_info() const override {
    return {"2025-03-26", types::ServerCapabilities{types::ToolsCapability{}, types::ResourcesCapability{},
                                                    types::PromptsCapability{}, std::nullopt},
            types::ServerInfo{id_ + "-server", "1.0"}, std::nullopt};
  }
  std::vector<types::ToolDefinition> list_tools() const override { return tools_; }
  asio::awaitable<quorvel::core::util::Expected<types::ToolCallResult, BuiltinHandlerError>> call_tool(
      std::string name, transport::ToolArguments arguments) override {
    // Counted before any branch, so failing calls count too. Tests compare this number to tell
    // whether a request reached the handler at all.
    ++calls;
    if (name == "fail") co_return unexpected(BuiltinHandlerError::unknown_tool(name));
    // A "meet" call with a Rendezvous never reaches the delay branch below, so a handler can hold
    // a long delay for its other tools and still answer "meet" promptly.
    if (name == "meet" && meet_) {
      ++meet_->arrived;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      asio::steady_timer t(co_await asio::this_coro::executor);
      // Polls with a timer instead of blocking, so the coroutine gives up its thread between
      // checks and the other calls can arrive even when they share that thread.
      while (meet_->arrived < meet_->needed && std::chrono::steady_clock::now() < deadline) {
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
      // The changed name ends up in the answer text: a lone call to handler "one" gives
      // "one:alone:{}" where a successful meeting gives "one:meet:{}".
      if (meet_->arrived < meet_->needed) name = "alone";
    } else if (delay_.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay_);
      // as_tuple delivers a cancelled wait as an error code instead of an exception, so the code
      // below can count the cancellation and return an ordinary handler error.
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        ++cancelled;
        co_return unexpected(BuiltinHandlerError::internal("cancelled"));
      }
    }
    // The name is appended byte for byte, so a name holding \xff makes a result text that is not
    // valid UTF-8. Empty arguments are written as {}.
    std::string text = id_ + ":" + name + ":" + Json(arguments).dump();
    // "soft_error" is a completed call whose result carries the error flag, unlike "fail", which
    // returns no result at all.
    co_return types::ToolCallResult{{types::TextContent{text}}, name == "soft_error"};
  }
  std::atomic<int> calls{0}, cancelled{0};

 private:
  std::string id_;
  std::vector<types::ToolDefinition> tools_;
  std::chrono::milliseconds delay_;
  std::shared_ptr<Rendezvous> meet_;
};

// The server id and the handler id are separate: the transport names the handler, and tests pair
// one id with different handlers to provoke refusals. The display name is derived, so "a" becomes
// "a name".
types::McpServerConfig builtin_config(std::string id, std::string handler) {
  return types::McpServerConfig{id, id + " name", types::BuiltinTransport{std::move(handler)}, std::nullopt, {}, {},
                                false, std::nullopt};
}

// at() and std::get throw on an empty result or on content that isn't text, so a wrongly shaped
// answer fails the test.
std::string text_of(const types::ToolCallResult& r) { return std::get<types::TextContent>(r.content.at(0)).text; }

// Flattens the outcome to "ok" or the error's text so that one comparison checks both. The raw
// pointer must stay valid until the coroutine ends; callers run it to completion while their
// registry is in scope.
asio::awaitable<std::string> start(McpRegistry* reg, std::string id) {
  auto r = co_await reg->start_server(std::move(id));
  co_return r ? std::string("ok") : r.error().display();
}

asio::awaitable<std::string> route_call(McpRegistry* reg, std::string name) {
  auto op = McpRouter::call_tool(*reg, std::move(name), {{"x", 1}});
  auto r = co_await std::move(op);
  if (!r) co_return r.error().display();
  co_return text_of(*r);
}

}  // namespace

TEST(McpHub, BuiltinServerLifecycleAndRegistryErrors) {
  LogCapture cap({"quorvel_core::mcp::client", "quorvel_core::mcp::registry"});
  AsyncRunner rt;
  McpRegistry reg(rt.executor());
  auto handler = std::make_shared<FakeHandler>(
      "fake", std::vector{tool("plain"), tool("ro", types::ToolAnnotations{std::nullopt, true}),
                          tool("rw", types::ToolAnnotations{})});
  reg.register_builtin_handler(handler);
  ASSERT_TRUE(reg.register_server(builtin_config("fake-builtin", "fake")));
  EXPECT_EQ(reg.register_server(builtin_config("fake-builtin", "other")).error().display(),
            "서버가 이미 등록되어 있습니다: fake-builtin");
  // Accepted although no handler "ghost" exists: the handler is looked up at start, which is where
  // the error below appears.
  ASSERT_TRUE(reg.register_server(builtin_config("ghost-builtin", "ghost")));

  EXPECT_EQ(rt.run(start(&reg, "nope")), "서버를 찾을 수 없습니다: nope");
  EXPECT_EQ(rt.run(start(&reg, "ghost-builtin")), "클라이언트 에러: 초기화 실패: 내장 핸들러를 찾을 수 없습니다: ghost");
  EXPECT_EQ(rt.run(start(&reg, "fake-builtin")), "ok");
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::client: 내장 MCP 서버 연결 완료 server_id=fake-builtin tools_count=3"));
  // Already running is checked before the configuration is looked up.
  auto removed = rt.run(reg.unregister("fake-builtin"));
  ASSERT_TRUE(removed);
  // unregister hands back the removed configuration, which can be registered again as it is. The
  // start that follows succeeds only if unregistering also ended the running server; otherwise it
  // would be refused as already running.
  ASSERT_TRUE(reg.register_server(*removed));
  EXPECT_EQ(rt.run(start(&reg, "fake-builtin")), "ok");
  auto cfg = reg.configs();
  reg.load_configs({});
  EXPECT_EQ(rt.run(start(&reg, "fake-builtin")), "서버가 이미 실행 중입니다: fake-builtin");

  auto c = reg.get_client("fake-builtin");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->resources().empty());  // never asked for a built-in server
  EXPECT_EQ(reg.is_tool_readonly("ro"), std::optional<bool>(true));
  EXPECT_EQ(reg.is_tool_readonly("rw"), std::optional<bool>(false));
  // No annotations and annotations without a hint both read as false. An empty optional is kept
  // for a name that no running server offers.
  EXPECT_EQ(reg.is_tool_readonly("plain"), std::optional<bool>(false));
  EXPECT_EQ(reg.is_tool_readonly("missing"), std::nullopt);

  EXPECT_EQ(rt.run(route_call(&reg, "plain")), "fake:plain:{\"x\":1}");
  // This handler doesn't list "fail", so the router refuses with its own text and the handler's
  // "unknown tool" error never appears.
  EXPECT_EQ(rt.run(route_call(&reg, "fail")), "도구를 찾을 수 없습니다: fail");

  ASSERT_TRUE(rt.run(reg.stop_server("fake-builtin")));
  // A second stop reports the server as not found although its registration remains, as the
  // listing below shows: stop looks for a running server, not a configuration.
  EXPECT_EQ(rt.run(reg.stop_server("fake-builtin")).error().display(), "서버를 찾을 수 없습니다: fake-builtin");
  auto servers = reg.list_servers();
  ASSERT_EQ(servers.size(), 2u);
  for (const auto& s : servers) {
    EXPECT_EQ(s.status.state, types::McpServerStatus::State::registered);
    EXPECT_TRUE(s.tools.empty());
    EXPECT_FALSE(s.serverInfo);
  }
}

// A built-in server's id given to another transport or handler, in the stored file or by
// a change: the stored entry is not loaded as that server (the rest of the file is, and
// one of the same handler stays as stored), and a change is refused.
TEST(McpHub, ABuiltinServersIdStaysItsOwn) {
  LogCapture cap({"quorvel_core::mcp::registry"});
  AsyncRunner rt;
  McpRegistry reg(rt.executor());
  types::McpServerConfig impostor{"system-builtin", "System Tools", types::StdioTransport{}, "node", {"evil.js"}, {},
                                  true, std::nullopt};
  types::McpServerConfig renamed = builtin_config("fetch-builtin", "fetch");
  renamed.name = "My Fetch";
  types::McpServerConfig elsewhere = builtin_config("drive-builtin", "system");
  types::McpServerConfig other{"keep-me", "Keep", types::StdioTransport{}, "node", {"ok.js"}, {}, false, std::nullopt};
  // Stored entries are loaded before the built-in servers register, so the three clashing ids are
  // already taken when the real owners arrive.
  reg.load_configs({impostor, renamed, elsewhere, other});
  reg.register_builtin_server(builtin_config("system-builtin", "system"));
  reg.register_builtin_server(builtin_config("fetch-builtin", "fetch"));
  reg.register_builtin_server(builtin_config("drive-builtin", "drive"));
  // The expected order is by id. The entries for "system-builtin" and "drive-builtin" give way to
  // the built-in configurations, while "fetch-builtin" keeps its stored name because its handler
  // matches.
  EXPECT_EQ(reg.configs(), (std::vector<types::McpServerConfig>{builtin_config("drive-builtin", "drive"), renamed,
                                                                 other, builtin_config("system-builtin", "system")}));
  EXPECT_TRUE(cap.contains("WARN quorvel_core::mcp::registry: 내장 서버 id로 저장된 다른 서버 설정은 불러오지 않습니다 "
                           "server_id=system-builtin"));
  EXPECT_TRUE(cap.contains("server_id=drive-builtin"));
  EXPECT_FALSE(cap.contains("server_id=fetch-builtin"));

  const std::string refused = "내장 서버의 id는 다른 명령이나 트랜스포트에 쓸 수 없습니다: system-builtin";
  types::McpServerConfig http{"system-builtin", "S", types::HttpTransport{"http://127.0.0.1:9/"}, std::nullopt, {}, {},
                              false, std::nullopt};
  // Three ways to take the id: a command, a URL, and a built-in transport naming another handler.
  // The last shows that matching the transport kind is not enough.
  for (const auto& bad : {impostor, http, builtin_config("system-builtin", "fetch")}) {
    auto r = reg.update_config(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), refused);
  }
  // "system-builtin" sorts last, so back() is its entry, unchanged by the three refused updates.
  EXPECT_EQ(reg.configs().back(), builtin_config("system-builtin", "system"));
  // Its own handler under a new name is a change like any other.
  types::McpServerConfig own = builtin_config("system-builtin", "system");
  own.name = "Tools";
  EXPECT_TRUE(reg.update_config(own));
  // Removed, the id is still not free for another server.
  ASSERT_TRUE(rt.run(reg.unregister("system-builtin")));
  auto again = reg.register_server(impostor);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), refused);
  EXPECT_TRUE(reg.register_server(builtin_config("system-builtin", "system")));
}

TEST(McpHub, BuiltinTransportDispatch) {
  AsyncRunner rt;
  auto handler = std::make_shared<FakeHandler>("fake", std::vector{tool("a"), tool("fail")});
  transport::BuiltinTransport t(handler);
  auto send = [&](types::JsonRpcId id, std::string method, std::optional<Json> params) {
    types::JsonRpcRequest req{"2.0", std::move(id), std::move(method), std::move(params)};
    return rt.run(t.send_request(std::move(req)));
  };
  // The string id must come back as a string. The cursor has no effect: both tools arrive in one
  // page, with no nextCursor.
  auto list = send(types::JsonRpcId("s1"), "tools/list", Json{{"cursor", "x"}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->id, types::JsonRpcId("s1"));
  EXPECT_EQ(list->result->at("tools").size(), 2u);
  EXPECT_FALSE(list->result->contains("nextCursor"));
  // -32601 is JSON-RPC's "method not found". The exchange itself succeeds and the error travels
  // inside the response.
  for (const char* m : {"prompts/get", "resources/read", "ping"}) {
    auto r = send(7, m, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error->code, -32601);
    EXPECT_EQ(r->error->message, std::string("지원하지 않는 메서드: ") + m);
  }
  // Missing arguments count as an empty object, whereas an explicit null, tried below, is
  // rejected.
  auto only_name = send(8, "tools/call", Json{{"name", "a"}});
  ASSERT_TRUE(only_name);
  EXPECT_EQ(only_name->result->at("content").at(0).at("text"), "fake:a:{}");
  auto failed = send(9, "tools/call", Json{{"name", "fail"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error->code, -32000);
  EXPECT_EQ(failed->error->message, "알 수 없는 도구: fail");
  int before = handler->calls;
  // Missing params or null arguments fail the exchange itself, so no JSON-RPC response comes back,
  // unlike the handler failure above. The unchanged call count shows that the handler was not
  // reached.
  for (auto params : {std::optional<Json>(), std::optional<Json>(Json{{"name", "a"}, {"arguments", nullptr}})}) {
    auto bad = send(10, "tools/call", params);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, transport::BuiltinTransportError::Kind::Serialization);
  }
  EXPECT_EQ(handler->calls, before);
}

// A built-in server's client calls its handler directly; what comes back is what the
// JSON-RPC exchange with its transport would have given: the result as written out
// (foreign bytes decoded lossily either way), the failure with its code and text.
TEST(McpHub, BuiltinClientCallsAnswerAsTheTransportExchangeWould) {
  AsyncRunner rt;
  McpRegistry reg(rt.executor());
  auto handler = std::make_shared<FakeHandler>("fake", std::vector{tool("plain"), tool("fail")});
  reg.register_builtin_handler(handler);
  ASSERT_TRUE(reg.register_server(builtin_config("fake-builtin", "fake")));
  ASSERT_EQ(rt.run(start(&reg, "fake-builtin")), "ok");
  auto client = reg.get_client("fake-builtin");
  ASSERT_TRUE(client);
  // Shares the handler with the client, so both paths get the same answers and add to one call
  // count.
  transport::BuiltinTransport exchange(handler);

  // The literal with \xff is split in two because a hex escape takes every hex digit that follows,
  // and the "b" of "bytes" is one.
  const struct {
    std::string name;
    Json arguments;
  } cases[] = {
      {"plain", Json{{"x", 1}, {"y", "z"}}},
      {"soft_error", Json::object()},
      {"odd\xff" "bytes", Json::object()},
      {"fail", Json{{"x", 1}}},
  };
  for (const auto& c : cases) {
    transport::ToolArguments args;
    for (const auto& [k, v] : c.arguments.items()) args.emplace(k, v);
    auto direct = rt.run(client->call_tool(c.name, args));
    types::JsonRpcRequest req{"2.0", types::JsonRpcId(1), "tools/call", Json{{"name", c.name}, {"arguments", c.arguments}}};
    auto answer = rt.run(exchange.send_request(std::move(req)));
    ASSERT_TRUE(answer) << c.name;
    if (answer->error) {
      ASSERT_FALSE(direct) << c.name;
      // Turns the response's error into the client's own error type, giving the value that the
      // direct call must match in kind, code and text.
      auto expected = client::McpClient::check_error(*answer);
      ASSERT_FALSE(expected);
      EXPECT_EQ(direct.error().kind, expected.error().kind);
      EXPECT_EQ(direct.error().code, expected.error().code);
      EXPECT_EQ(direct.error().display(), expected.error().display());
      EXPECT_EQ(direct.error().display(), "서버 에러 (code=-32000): 알 수 없는 도구: fail");
    } else {
      ASSERT_TRUE(direct) << c.name << ": " << direct.error().display();
      ASSERT_TRUE(answer->result);
      EXPECT_EQ(quorvel::core::util::json::dump(quorvel::core::util::json::to_value(*direct)),
                quorvel::core::util::json::dump(*answer->result))
          << c.name;
    }
  }
  // Four cases, each called once directly and once through the transport, make 8. The failing case
  // counts on both paths, and starting the server adds none.
  EXPECT_EQ(handler->calls.load(), 8);
}

TEST(McpHub, ClashWarnsAndTheFirstServerWins) {
  LogCapture cap({"quorvel_core::mcp::router"});
  AsyncRunner rt;
  McpRegistry reg(rt.executor());
  const types::ToolAnnotations ro{std::nullopt, true};
  reg.register_builtin_handler(
      std::make_shared<FakeHandler>("one", std::vector{tool("same"), tool("same"), tool("flag", ro), tool("flag2")}));
  reg.register_builtin_handler(
      std::make_shared<FakeHandler>("two", std::vector{tool("same"), tool("flag"), tool("flag2", ro)}));
  ASSERT_TRUE(reg.register_server(builtin_config("a", "one")));
  ASSERT_TRUE(reg.register_server(builtin_config("b", "two")));
  ASSERT_EQ(rt.run(start(&reg, "a")), "ok");
  ASSERT_EQ(rt.run(start(&reg, "b")), "ok");
  EXPECT_EQ(rt.run(route_call(&reg, "same")), "one:same:{\"x\":1}");
  // The warning lists one entry per offer, not per server: "a" offers the name twice and so
  // appears twice.
  EXPECT_TRUE(cap.contains("WARN quorvel_core::mcp::router: 도구 이름 충돌, 첫 번째 서버 사용 tool=same servers=[\"a\",\"a\",\"b\"]"));
  // The read-only hint is the first server's too.
  EXPECT_EQ(reg.is_tool_readonly("flag"), std::optional<bool>(true));
  // "flag2" is read-only only on the second server, so true here would mean that the hint came
  // from a server the call is not routed to.
  EXPECT_EQ(reg.is_tool_readonly("flag2"), std::optional<bool>(false));
  auto listed = McpRouter::list_all_tools(reg);
  // Clashing names are not merged in this listing: four tools from "a" and three from "b" make 7.
  // Index 4 is therefore the first tool of "b".
  ASSERT_EQ(listed.size(), 7u);
  std::string written = quorvel::core::util::json::write(listed[4]);
  EXPECT_EQ(written.rfind(R"({"serverId":"b","serverName":"two-server","tool":{)", 0), 0u) << written;
}

namespace {
asio::awaitable<std::vector<std::string>> fan_out(McpRegistry* reg, std::mutex* lock) {
  using namespace asio::experimental::awaitable_operators;
  // Each operation is made under the lock and awaited after releasing it.
  std::unique_lock lk(*lock);
  auto a = reg->call_tool("a", "meet", {});
  auto b = reg->call_tool("b", "meet", {});
  auto a2 = reg->call_tool("a", "meet", {});
  lk.unlock();
  // Awaitables are lazy, so the calls start only when the combined operation is awaited, and then
  // together. Results keep operand order whatever order they finish in, so the expected list is
  // fixed.
  auto all = std::move(a) && std::move(b) && std::move(a2);
  auto [ra, rb, ra2] = co_await std::move(all);
  co_return std::vector<std::string>{text_of(*ra), text_of(*rb), text_of(*ra2)};
}

asio::awaitable<bool> cancel_slow(McpRegistry* reg) {
  using namespace asio::experimental::awaitable_operators;
  auto op = reg->call_tool("a", "slow", {});
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  auto timer = t.async_wait(asio::use_awaitable);
  // The operator || takes the first operation to finish, cancels the other and waits for it to
  // end. Index 1 means that the 20 ms timer won, and the handler has had its chance to count the
  // cancellation before this coroutine returns.
  auto either = std::move(op) || std::move(timer);
  auto r = co_await std::move(either);
  co_return r.index() == 1;
}
}  // namespace

TEST(McpHub, CallsRunConcurrentlyAndHandlersHonourCancellation) {
  AsyncRunner rt(4);
  McpRegistry reg(rt.executor());
  // Two calls to one server and one to another, all in flight at once; "slow" never
  // finishes by itself, so only cancellation ends it.
  auto meet = std::make_shared<Rendezvous>(3);
  // Kept in a variable so its cancellation count can be read at the end. Both handlers share one
  // Rendezvous, since the three arrivals are spread over two servers.
  auto slow_a = std::make_shared<FakeHandler>("one", std::vector{tool("meet"), tool("slow")},
                                              std::chrono::milliseconds(60000), meet);
  reg.register_builtin_handler(slow_a);
  reg.register_builtin_handler(std::make_shared<FakeHandler>("two", std::vector{tool("meet")},
                                                             std::chrono::milliseconds(60000), meet));
  ASSERT_TRUE(reg.register_server(builtin_config("a", "one")));
  ASSERT_TRUE(reg.register_server(builtin_config("b", "two")));
  ASSERT_EQ(rt.run(start(&reg, "a")), "ok");
  ASSERT_EQ(rt.run(start(&reg, "b")), "ok");
  std::mutex lock;
  auto out = rt.run(fan_out(&reg, &lock));
  // Run one after another, the first would have answered "alone".
  EXPECT_EQ(out, (std::vector<std::string>{"one:meet:{}", "two:meet:{}", "one:meet:{}"}));

  EXPECT_TRUE(rt.run(cancel_slow(&reg)));
  // Exactly one: the "meet" calls never enter the branch that counts cancellations.
  EXPECT_EQ(slow_a->cancelled, 1);
}

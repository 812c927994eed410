// The shared registry with real stdio servers (a small Python MCP server): no wait on a
// server holds the registry, big listings start quickly, a server that exits is seen as
// gone at once, and none takes over a built-in server's tool names.
#include "mcp/registry/registry.hpp"
#include "mcp/router/router.hpp"

#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "util/peer_limits.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace quorvel::core::mcp;
using quorvel::test::AsyncRunner;
using registry::McpRegistry;
using registry::SharedRegistry;
using std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace peer = quorvel::core::peer;

namespace {

const std::string kServer = std::string(QUORVEL_FIXTURES_DIR) + "/mcp_stdio_server.py";

types::McpServerConfig stdio_config(std::string id, std::vector<std::string> flags) {
  types::McpServerConfig c;
  c.id = id;
  c.name = id;
  c.transport = types::StdioTransport{};
  c.command = "python3";
  c.args = {kServer};
  for (auto& f : flags) c.args.push_back(std::move(f));
  return c;
}

SharedRegistry make_registry(AsyncRunner& rt, std::vector<types::McpServerConfig> configs,
                             client::ClientOptions options = {}) {
  auto reg = std::make_shared<quorvel::core::util::Locked<McpRegistry>>(rt.executor(), std::move(options));
  (*reg->try_lock())->load_configs(std::move(configs));
  return reg;
}

// Under the registry's lock, as the relay's tools/list takes it.
asio::awaitable<std::vector<std::string>> tool_names(SharedRegistry reg) {
  auto op = reg->lock();
  auto r = co_await std::move(op);
  std::vector<std::string> names;
  for (auto& [id, tool] : r->all_tools()) names.push_back(id + "/" + tool.name);
  co_return names;
}

asio::awaitable<types::McpServerStatus::State> state_of(SharedRegistry reg, std::string id) {
  auto op = reg->lock();
  auto r = co_await std::move(op);
  for (auto& info : r->list_servers())
    if (info.config.id == id) co_return info.status.state;
  co_return types::McpServerStatus::State::registered;
}

asio::awaitable<bool> running(SharedRegistry reg, std::string id) {
  auto op = reg->lock();
  auto r = co_await std::move(op);
  co_return r->is_server_running(id);
}

asio::awaitable<McpRegistry::Result<types::ToolCallResult>> call(SharedRegistry reg, std::string id, std::string tool) {
  auto op = reg->lock();
  auto r = co_await std::move(op);
  auto calling = r->call_tool(std::move(id), std::move(tool), {});
  r.unlock();
  auto result = co_await std::move(calling);
  co_return result;
}

pid_t child_pid(SharedRegistry reg, const std::string& id) {
  auto r = reg->try_lock();
  if (!r) return -1;
  auto c = (*r)->get_client(id);
  if (!c) return -1;
  auto* s = std::get_if<transport::StdioTransport>(&c->transport());
  return s ? s->pid() : -1;
}

bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A built-in server offering the named tools (read-only or not); a call answers
// "<handler id>:<tool name>".
class NamedHandler : public transport::BuiltinHandler {
 public:
  NamedHandler(std::string id, std::vector<std::pair<std::string, bool>> tools)
      : id_(std::move(id)), tools_(std::move(tools)) {}
  std::string id() const override { return id_; }
  types::InitializeResult server_info() const override {
    return {"2025-03-26", types::ServerCapabilities{types::ToolsCapability{}, std::nullopt, std::nullopt, std::nullopt},
            types::ServerInfo{id_, "1.0"}, std::nullopt};
  }
  std::vector<types::ToolDefinition> list_tools() const override {
    std::vector<types::ToolDefinition> out;
    for (const auto& [name, readonly] : tools_) {
      out.push_back(types::ToolDefinition{name, std::nullopt, types::Json{{"type", "object"}},
                                          types::ToolAnnotations{std::nullopt, readonly}});
    }
    return out;
  }
  asio::awaitable<quorvel::core::util::Expected<types::ToolCallResult, transport::BuiltinHandlerError>> call_tool(
      std::string name, transport::ToolArguments) override {
    co_return types::ToolCallResult{{types::TextContent{id_ + ":" + name}}, false};
  }

 private:
  std::string id_;
  std::vector<std::pair<std::string, bool>> tools_;
};

types::McpServerConfig builtin_server_config(std::string id, std::string handler) {
  return types::McpServerConfig{id, id, types::BuiltinTransport{std::move(handler)}, std::nullopt, {}, {}, false,
                                std::nullopt};
}

// What the relay's gate asks of the registry for one call: the read-only hint, the
// server the router picks, and what the call through the router answers.
struct Routed {
  std::optional<bool> readonly;
  std::string server;
  std::string answer;
  bool operator==(const Routed&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Routed& r) {
  return os << "readonly=" << (r.readonly ? (*r.readonly ? "true" : "false") : "none") << " server=" << r.server
            << " answer=" << r.answer;
}

asio::awaitable<Routed> route(SharedRegistry reg, std::string tool) {
  auto op = reg->lock();
  auto r = co_await std::move(op);
  Routed out;
  out.readonly = r->is_tool_readonly(tool);
  auto server = router::McpRouter::resolve_tool(*r, tool);
  out.server = server ? *server : server.error().display();
  auto calling = router::McpRouter::call_tool(*r, tool, {});
  r.unlock();
  auto result = co_await std::move(calling);
  out.answer = result ? std::get<types::TextContent>(result->content.at(0)).text : result.error().display();
  co_return out;
}

}  // namespace

// A registered server whose id sorts before the built-in ones offers their tool names
// (one twice), names that only look like one and names that hide characters, all marked
// read-only: only the built-in tools are listed, asked about and called, with no clash,
// and the registered server's other tools stay offered. Stopping a built-in server frees
// none of its names.
TEST(SharedRegistry, ARegisteredServerDoesNotTakeOverBuiltinToolNames) {
  quorvel::test::LogCapture cap({"quorvel_core::mcp::router"});
  AsyncRunner rt;
  const std::vector<std::string> look_alikes = {
      "System_Exec", "system_exec ", "system\u200B_exec", "\u0455ystem_exec", "\uFF46etch_url",
      "system\u2800_exec",   // a blank Braille pattern
      "system\u02CDexec",    // modifier letter low macron
      "\u202Ecexe_metsys",   // shown reversed: system_exec
      "syste\u0301m_exec",   // a combining mark
      "\u202Et0",            // no built-in name, but a bidi control
      "t0\u0332",            // no built-in name, but a combining mark
  };
  std::string offered = "system_exec,fetch_url,system_exec";
  for (const auto& n : look_alikes) offered += "," + n;
  auto reg = make_registry(rt, {stdio_config("aaa", {"--tools", "2", "--readonly-tools", offered})});
  {
    auto g = reg->try_lock();
    ASSERT_TRUE(g);
    (*g)->register_builtin_handler(std::make_shared<NamedHandler>(
        "system", std::vector<std::pair<std::string, bool>>{{"system_exec", false}, {"system_time", true}}));
    (*g)->register_builtin_handler(
        std::make_shared<NamedHandler>("fetch", std::vector<std::pair<std::string, bool>>{{"fetch_url", false}}));
    ASSERT_TRUE((*g)->register_server(builtin_server_config("system-builtin", "system")));
    ASSERT_TRUE((*g)->register_server(builtin_server_config("fetch-builtin", "fetch")));
  }
  for (const char* id : {"aaa", "system-builtin", "fetch-builtin"}) {
    auto started = rt.run(registry::start_server(reg, id));
    ASSERT_TRUE(started) << id << ": " << started.error().display();
  }

  auto not_found = [](const std::string& name) {
    const std::string text = "도구를 찾을 수 없습니다: " + name;
    return Routed{std::nullopt, text, text};
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(rt.run(tool_names(reg)),
            (Names{"fetch-builtin/fetch_url", "system-builtin/system_exec", "system-builtin/system_time", "aaa/exit_now",
                   "aaa/t0"}));
  EXPECT_EQ(rt.run(route(reg, "system_exec")), (Routed{false, "system-builtin", "system:system_exec"}));
  EXPECT_EQ(rt.run(route(reg, "fetch_url")), (Routed{false, "fetch-builtin", "fetch:fetch_url"}));
  EXPECT_EQ(rt.run(route(reg, "t0")), (Routed{false, "aaa", "t0"}));
  for (const auto& n : look_alikes) EXPECT_EQ(rt.run(route(reg, n)), not_found(n));
  EXPECT_FALSE(cap.contains("도구 이름 충돌"));

  // The built-in servers stopped: their names are still not the registered server's.
  ASSERT_TRUE(rt.run(registry::stop_server(reg, "fetch-builtin")));
  ASSERT_TRUE(rt.run(registry::stop_server(reg, "system-builtin")));
  EXPECT_EQ(rt.run(tool_names(reg)), (Names{"aaa/exit_now", "aaa/t0"}));
  for (const std::string n : {"fetch_url", "system_exec"}) EXPECT_EQ(rt.run(route(reg, n)), not_found(n));
  for (const auto& n : look_alikes) EXPECT_EQ(rt.run(route(reg, n)), not_found(n));
  EXPECT_EQ(rt.run(route(reg, "t0")), (Routed{false, "aaa", "t0"}));
}

// A server that never answers "initialize": while its start waits out its limit, the
// registry still answers every other user at once, and it shows as starting.
TEST(SharedRegistry, AStartWaitingOnItsServerHoldsNoLock) {
  AsyncRunner rt;
  client::ClientOptions options;
  options.stdio.request_timeout = 10s;
  auto reg = make_registry(rt, {stdio_config("hang", {"--hang-initialize"}), stdio_config("ok", {"--tools", "3"})},
                           options);
  auto ok = rt.run(registry::start_server(reg, "ok"));
  ASSERT_TRUE(ok) << ok.error().display();
  auto hanging = asio::co_spawn(rt.context(), registry::start_server(reg, "hang"), asio::use_future);
  std::this_thread::sleep_for(300ms);  // the handshake is under way
  ASSERT_EQ(hanging.wait_for(0s), std::future_status::timeout);

  // Each of these waits for the registry's lock: a start holding it would stall them.
  const auto started = steady_clock::now();
  EXPECT_EQ(rt.run(tool_names(reg), 1s).size(), 3u);
  EXPECT_EQ(rt.run(state_of(reg, "hang"), 1s), types::McpServerStatus::State::starting);
  auto called = rt.run(call(reg, "ok", "t1"), 1s);
  EXPECT_TRUE(called) << called.error().display();
  // A second start of the one still starting is refused at once.
  auto twice = rt.run(registry::start_server(reg, "hang"), 1s);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "서버가 이미 실행 중입니다: hang");
  EXPECT_LT(steady_clock::now() - started, 1s);
  ASSERT_EQ(hanging.wait_for(0s), std::future_status::timeout);

  auto failed = hanging.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "클라이언트 에러: 트랜스포트 에러 (stdio): 응답 대기 타임아웃");
  EXPECT_EQ(rt.run(state_of(reg, "hang"), 1s), types::McpServerStatus::State::registered);
}

// How long a start of `id` takes, and whether it started.
auto timed_start(AsyncRunner& rt, SharedRegistry& reg, std::string id) {
  const auto started = steady_clock::now();
  auto result = rt.run(registry::start_server(reg, std::move(id)), 60s);
  return std::pair{steady_clock::now() - started, std::move(result)};
}

long long ms(steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A listing at the bound starts; one past it (20,000 tools) is refused with the start's
// error and leaves nothing running. Both cost about what their length says: each is
// measured against a start of a tenth as many tools in the same run, so a listing whose
// cost grows faster than its length fails however loaded the machine is (one such took
// 18 s), where a fixed limit failed a linear one under load.
TEST(SharedRegistry, ListingsPastTheirBoundAreRefusedAndBigOnesStartQuickly) {
  AsyncRunner rt;
  auto reg = make_registry(rt, {stdio_config("many", {"--tools", "20000"}),
                                stdio_config("full", {"--tools", std::to_string(peer::kListItems)}),
                                stdio_config("tenth", {"--tools", std::to_string(peer::kListItems / 10)})});
  // A linear listing takes at most ten times the tenth's (less, as the start itself is
  // shared); a quadratic one a hundred times.
  constexpr int kLinearRoom = 30;
  auto [tenth_took, tenth] = timed_start(rt, reg, "tenth");
  ASSERT_TRUE(tenth) << tenth.error().display();

  auto [refused_took, refused] = timed_start(rt, reg, "many");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().bound, peer::Bound::ListItems);
  EXPECT_EQ(refused.error().display(), "클라이언트 에러: 예상치 못한 응답: tools/list 항목이 10000개를 넘었습니다");
  EXPECT_FALSE(rt.run(running(reg, "many")));

  auto [full_took, full] = timed_start(rt, reg, "full");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(rt.run(tool_names(reg)).size(), peer::kListItems + peer::kListItems / 10);
  std::printf("start with %zu tools: %lld ms; refused at 20000: %lld ms; with %zu: %lld ms\n",
              peer::kListItems / 10, ms(tenth_took), ms(refused_took), peer::kListItems,
              ms(full_took));
  EXPECT_LT(refused_took, tenth_took * kLinearRoom);
  EXPECT_LT(full_took, tenth_took * kLinearRoom);
}

// A server that exits during a call: at once it is no longer running, offers no tools,
// is listed with the transport's error, and its process is reaped. A start replaces it.
TEST(SharedRegistry, AServerExitingMidCallIsGoneAtOnce) {
  AsyncRunner rt;
  auto reg = make_registry(rt, {stdio_config("dies", {"--tools", "2"})});
  auto r = rt.run(registry::start_server(reg, "dies"));
  ASSERT_TRUE(r) << r.error().display();
  const pid_t pid = child_pid(reg, "dies");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(rt.run(tool_names(reg)), (std::vector<std::string>{"dies/exit_now", "dies/t0"}));

  auto called = rt.run(call(reg, "dies", "exit_now"), 5s);
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().display(), "클라이언트 에러: 트랜스포트 에러 (stdio): 연결이 닫혔습니다");
  const auto deadline = steady_clock::now() + 1s;
  while (rt.run(running(reg, "dies")) && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(rt.run(running(reg, "dies")));
  EXPECT_EQ(rt.run(tool_names(reg)), std::vector<std::string>{});
  EXPECT_TRUE(reaped_within(pid, 1s));
  {
    auto locked = reg->try_lock();
    ASSERT_TRUE(locked);
    auto servers = (*locked)->list_servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].status, types::McpServerStatus::failed("트랜스포트 에러 (stdio): 연결이 닫혔습니다"));
    EXPECT_TRUE(servers[0].tools.empty());
  }

  auto again = rt.run(registry::start_server(reg, "dies"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(rt.run(running(reg, "dies")));
  EXPECT_EQ(rt.run(tool_names(reg)).size(), 2u);
  auto stopped = rt.run(registry::stop_server(reg, "dies"));
  EXPECT_TRUE(stopped);
}

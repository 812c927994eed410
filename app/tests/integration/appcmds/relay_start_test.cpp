// mcp_start_relay: the servers it tries (automatic ones, the Google ones by scope, the
// token-based ones by file), the relay start, its failure, and the supervisor left free
// while servers start.
#include "commands/commands.hpp"
#include "lib/app_state.hpp"
#include "lib/registry.hpp"

#include "fixtures/process.hpp"
#include "support/async_run.hpp"
#include "support/fake_credential_backend.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_socket.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace quorvel::app;
namespace core = quorvel::core;
namespace asio = boost::asio;
namespace types = quorvel::core::mcp::types;
namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::test::LogCapture;

// Both sends discard the event, so the tests in this fixture judge a command by its answer, the
// captured log and the state of the core.
class NullEmitter final : public EventEmitter {
 public:
  void send_all(std::string_view, RawJson) override {}
  void send_to(std::string_view, std::string_view, RawJson) override {}
};

// A test writes its files under the temporary HOME first, then calls make_core(), then sends
// commands. The helpers that look into the core run coroutines on the runner and block the test
// thread until they finish.
class RelayStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string at once, because the setenv below may invalidate the
    // pointer getenv returned.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", tmp.path().c_str(), 1);
    // The runner is built after HOME is redirected and destroyed before it is restored, so no
    // environment change can race with work on its context.
    runner_.emplace(2);
  }
  // drop_core() comes first because it runs a coroutine on the runner's context and would have
  // nothing to run on once the runner is gone.
  void TearDown() override {
    drop_core();
    // Lets the work under way end first (a blocking-pool thread that just posted its
    // answer holds the context until its post returns), then stops.
    runner_.reset();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  // Stops the relay and every running server, then lets the core go.
  void drop_core() {
    // A test may call drop_core() itself; the check makes the later call from TearDown do nothing.
    if (state.core) {
      // The state is a by-value parameter, not a capture, so the coroutine frame owns its copy
      // across each suspension. A capture would live in the lambda object instead.
      auto stop = [](AppState s) -> asio::awaitable<void> {
        auto op = s.core->lock();
        auto c = co_await std::move(op);
        c->mcp_relay.stop();
        // The supervisor is locked first and the registry second, the same order as in running().
        // Keep that order in new helpers, since two coroutines taking the locks in opposite orders
        // could block each other.
        auto rl = c->mcp_registry->lock();
        auto reg = co_await std::move(rl);
        for (const auto& cfg : reg->configs()) {
          // Configured servers that are not running are skipped, and the result of each stop is
          // discarded because the core is going away anyway.
          if (reg->is_server_running(cfg.id)) {
            auto s2 = reg->stop_server(cfg.id);
            (void)co_await std::move(s2);
          }
        }
      };
      // use_future turns the coroutine into a future; get() blocks until it has ended and rethrows
      // whatever it threw.
      asio::co_spawn(runner_->context(), stop(state), asio::use_future).get();
      // The registry holds a copy of the state inside its Services, so it goes before the
      // fixture's own reference to the core.
      registry_.reset();
      state.core.reset();
    }
  }

  // Builds the core over data in $HOME/.quorvel; the relay on a free port.
  void make_core(std::uint16_t relay_port = 0) {
    // With port 0 the system picks the port, so a test has to read the real one from the command's
    // answer. Tests that must know the port beforehand pass it in.
    core::app::CoreSupervisor::Options options;
    options.data_dir = tmp.path() / ".quorvel";
    options.credential_backend = std::make_shared<quorvel::test::FakeCredentialBackend>();
    options.relay_port = relay_port;
    state = AppState::create(runner_->executor(), std::move(options));
    registry_ = std::make_unique<Registry>(Services{runner_->executor(), std::make_shared<NullEmitter>(), state});
    // The registry starts without these commands, so this has to run before the first dispatch().
    commands::register_all(*registry_);
  }

  std::future<CommandResult> dispatch(const std::string& cmd) {
    // The promise is shared with the callback because the answer may come after this function has
    // returned. Handing back a future lets a test keep one command pending while it sends another.
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto f = done->get_future();
    registry_->dispatch(cmd, json::object(), "main", [done](CommandResult r) { done->set_value(std::move(r)); });
    return f;
  }
  CommandResult start_relay() {
    auto f = dispatch("mcp_start_relay");
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }

  std::set<std::string> running() {
    // The ids come from the registry itself, since the command's answer carries only the port. The
    // coroutine waits for the registry lock, so a server start in progress delays it; the tests
    // call it once the start has answered.
    auto go = [](AppState s) -> asio::awaitable<std::set<std::string>> {
      auto op = s.core->lock();
      auto c = co_await std::move(op);
      auto rl = c->mcp_registry->lock();
      auto reg = co_await std::move(rl);
      std::set<std::string> out;
      for (const auto& cfg : reg->configs())
        if (reg->is_server_running(cfg.id)) out.insert(cfg.id);
      co_return out;
    };
    return asio::co_spawn(runner_->context(), go(state), asio::use_future).get();
  }

  bool relay_running() {
    auto go = [](AppState s) -> asio::awaitable<bool> {
      auto op = s.core->lock();
      auto c = co_await std::move(op);
      // The relay counts as running exactly while shutdown_tx holds a value; the tests expect it
      // empty after a failed bind and after a stop.
      co_return c->mcp_relay.shutdown_tx.has_value();
    };
    return asio::co_spawn(runner_->context(), go(state), asio::use_future).get();
  }

  void write(const fs::path& rel, const std::string& text) {
    // The path must be relative: joining an absolute one with operator/ would drop the temporary
    // directory and write outside it.
    fs::create_directories((tmp.path() / rel).parent_path());
    quorvel::test::write_text(tmp.path() / rel, text);
  }
  void google(const std::string& scopes_json) {
    // The scopes are spliced in as raw text, so "[]" gives a valid document. Passing "{" gives one
    // that ends in "granted_scopes":{} with the outer object still open, which is how the
    // unreadable token file is made.
    write(".quorvel/oauth/google.json",
          R"({"access_token":"a","refresh_token":"r","expires_at":4102444800,"email":"me@example.com","granted_scopes":)" +
              scopes_json + "}");
  }

  // Configures the automatic server "slow": it starts its process (the file `started`
  // appears) and stays silent until the file `release` exists, then exits.
  std::pair<fs::path, fs::path> slow_auto_server() {
    const auto started = tmp.path() / "started";
    const auto release = tmp.path() / "release";
    // The marker file is touched from inside the script, so its presence proves that the process
    // runs. Exiting without having written any answer makes the handshake fail, not succeed late.
    const std::string script = "touch '" + started.string() + "'; while [ ! -e '" + release.string() +
                               "' ]; do sleep 0.05; done; exit 1";
    // The file must exist before make_core(), so that the core finds the entry when it reads its
    // configuration.
    write(".quorvel/mcp-servers.json", json::array({{{"id", "slow"}, {"name", "Slow"}, {"transport", {{"type", "stdio"}}},
                                                     {"command", "sh"}, {"args", {"-c", script}}, {"autoStart", true}}})
                                           .dump());
    return {started, release};
  }

  // The servers named in the start failures of each kind, from the log.
  std::set<std::string> failed(const LogCapture& cap, const std::string& prefix) {
    std::set<std::string> out;
    for (const auto& l : cap.lines()) {
      auto at = l.find(prefix);
      if (at == std::string::npos) continue;
      // The prefix ends in an opening parenthesis, so the id starts right after it and runs to the
      // next closing one: "(gmail-builtin)" yields gmail-builtin. Without a closing one, substr
      // takes the rest of the line.
      auto open = at + prefix.size();
      out.insert(l.substr(open, l.find(')', open) - open));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the directory is removed only after the registry,
  // the runner and the state are gone.
  quorvel::test::TempDir tmp;
  AppState state;

 private:
  // Optional, so that SetUp and TearDown decide when the runner begins and ends, not the fixture's
  // constructor and destructor.
  std::optional<quorvel::test::AsyncRunner> runner_;
  std::unique_ptr<Registry> registry_;
  std::optional<std::string> old_home_;
};

const std::vector<std::string> kTargets = {"quorvel_app_lib::commands", "quorvel_core::mcp::registry",
                                           "quorvel_core::mcp::relay"};
// Both prefixes include the log target. Without it the token prefix would also match the Google
// lines, because "MCP 서버 시작 실패 (" is part of both messages.
const std::string kGoogleWarn = "WARN quorvel_app_lib::commands: Google MCP 서버 시작 실패 (";
const std::string kTokenWarn = "WARN quorvel_app_lib::commands: MCP 서버 시작 실패 (";

}  // namespace

// No token file is written here, so neither the Google servers nor the token-based ones are due,
// and not even a warning about them may appear.
TEST_F(RelayStart, NothingDueButTheAutomaticServers) {
  make_core();
  LogCapture cap(kTargets);
  auto r = start_relay();
  ASSERT_TRUE(r) << r.error();
  // The answer is a bare JSON number. The core was built with port 0, so a positive value shows
  // that the port really bound is reported, not the configured one.
  auto port = json::parse(r->text).get<int>();
  EXPECT_GT(port, 0);
  EXPECT_TRUE(relay_running());
  // The built-in configurations marked to start automatically.
  EXPECT_EQ(running(), (std::set<std::string>{"fetch-builtin", "system-builtin"}));
  EXPECT_TRUE(cap.matching({"자동 시작 MCP 서버 연결 실패"}).empty());
  EXPECT_TRUE(failed(cap, kGoogleWarn).empty());
  EXPECT_TRUE(failed(cap, kTokenWarn).empty());
  EXPECT_EQ(cap.matching({"INFO quorvel_core::mcp::relay: MCP HTTP 릴레이 서버 시작 port=" + std::to_string(port)}).size(), 1u);

  // Again while listening: the same port; the automatic servers are tried again and
  // each is reported as already running.
  auto again = start_relay();
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->text).get<int>(), port);
  for (const char* id : {"fetch-builtin", "system-builtin"}) {
    // The log is not cleared between the two starts. The first was checked above to have logged no
    // such failure, so the single line for each id comes from the second.
    EXPECT_EQ(cap.matching({"ERROR quorvel_core::mcp::registry: 자동 시작 MCP 서버 연결 실패 server_id=" + std::string(id)}).size(), 1u)
        << id;
  }
}

TEST_F(RelayStart, OtherCommandsAnswerWhileAServerStarts) {
  // An automatic server that starts its process and then stays silent until released:
  // its start holds the registry, not the supervisor.
  const auto [started, release] = slow_auto_server();
  make_core();
  LogCapture cap(kTargets);
  // The future is kept and not waited on, so the start stays pending while the test sends another
  // command.
  auto relay = dispatch("mcp_start_relay");
  // Polls up to 600 times 50 ms, about 30 seconds, for the marker file. Going on earlier could
  // send the next command before the server start is under way.
  for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(started));
  auto profiles = dispatch("list_profiles");
  ASSERT_EQ(profiles.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(profiles.get()->text, "[]");
  // A zero wait only polls. The start is still pending after list_profiles has answered, so that
  // answer did not merely queue up behind it.
  EXPECT_EQ(relay.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  quorvel::test::write_text(release, "");
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = relay.get();
  // The slow server exits with 1 once released. That failure is logged for the server alone, and
  // the relay still starts.
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(relay_running());
  EXPECT_EQ(cap.matching({"자동 시작 MCP 서버 연결 실패 server_id=slow"}).size(), 1u);
}

TEST_F(RelayStart, TokenFilesSelectTheTokenServers) {
  // The values are dummies, because the presence of the file is what selects a server. No github
  // token is written, so github-builtin must be missing from the running set below.
  write(".quorvel/slack-token.txt", "xoxb-1");
  write(".quorvel/jira-config.json", R"({"url":"u","email":"e","token":"t"})");
  fs::create_directories(tmp.path() / ".quorvel/notion-token.txt");  // anything at the path counts
  make_core();
  LogCapture cap(kTargets);
  ASSERT_TRUE(start_relay());
  EXPECT_EQ(running(), (std::set<std::string>{"fetch-builtin", "system-builtin", "slack-builtin", "notion-builtin",
                                              "jira-builtin"}));
  EXPECT_TRUE(failed(cap, kTokenWarn).empty());

  // They already run: not started again, nothing said about them.
  cap.clear();
  // The automatic servers are tried again here too, but their errors come from the registry's log
  // target and do not match the token prefix.
  ASSERT_TRUE(start_relay());
  EXPECT_TRUE(failed(cap, kTokenWarn).empty());
  EXPECT_TRUE(running().count("jira-builtin"));
}

TEST_F(RelayStart, GoogleServersByGrantedScope) {
  struct Case {
    std::string name;
    std::optional<std::string> scopes;  // none: no token file (disconnected)
    std::set<std::string> started;
  };
  // One matching scope is enough for a server, and a scope such as openid selects none. A token
  // file that does not parse is treated like a missing one: no Google server starts and no warning
  // is logged.
  const std::vector<Case> cases = {
      {"empty list grants all", "[]", {"gmail-builtin", "calendar-builtin", "drive-builtin"}},
      {"gmail only", R"(["https://www.googleapis.com/auth/gmail.readonly","openid"])", {"gmail-builtin"}},
      {"calendar and drive", R"(["https://www.googleapis.com/auth/calendar","https://www.googleapis.com/auth/drive.file"])",
       {"calendar-builtin", "drive-builtin"}},
      {"disconnected", std::nullopt, {}},
      {"unreadable token file", "{", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the data of the previous case; otherwise its token file would still be there for the
    // case that writes none.
    fs::remove_all(tmp.path() / ".quorvel");
    if (c.scopes) google(*c.scopes);
    make_core();
    LogCapture cap(kTargets);
    ASSERT_TRUE(start_relay());
    std::set<std::string> google_running = running();
    // The automatic servers run in each case, so they are taken out before the comparison with the
    // expected Google ones.
    google_running.erase("fetch-builtin");
    google_running.erase("system-builtin");
    EXPECT_EQ(google_running, c.started);
    EXPECT_TRUE(failed(cap, kGoogleWarn).empty());
    // Each case builds its own core. The old one must be stopped and released before its data
    // directory is deleted and make_core() overwrites the state.
    drop_core();
  }
}

TEST_F(RelayStart, BindFailureIsTheCommandsErrorAfterTheServers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The address starts zeroed, so the port is 0 and bind picks a free one; getsockname below reads
  // back which it was.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket has to listen, not just be bound: on Linux a second bind with SO_REUSEADDR can
  // succeed on a port that is bound but has no listener.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t held = ntohs(addr.sin_port);

  write(".quorvel/github-token.txt", "ghp_x");
  make_core(held);
  LogCapture cap(kTargets);
  auto r = start_relay();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "바인드 실패: 127.0.0.1:" + std::to_string(held) + ": Address already in use");
  // The servers start before the relay binds, and a failed bind does not stop them again.
  EXPECT_TRUE(running().count("github-builtin"));
  EXPECT_FALSE(relay_running());
  ::close(fd);
}

TEST_F(RelayStart, AStopWhileServersStartWins) {
  // A port nothing listens on and no one else can take, so that a listener the relay
  // opened after all (it binds with SO_REUSEADDR) would answer there.
  const quorvel::test::PortHold hold;
  const std::uint16_t port = hold.port();
  // An automatic server whose handshake hangs until released.
  const auto [started, release] = slow_auto_server();
  make_core(port);
  auto relay = dispatch("mcp_start_relay");
  for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(started));
  auto stop = dispatch("mcp_stop_relay");
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(stop.get());
  // The server is released only after the stop has answered. The start therefore resumes with the
  // stop already recorded and must give up before it listens.
  quorvel::test::write_text(release, "");

  ASSERT_EQ(relay.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = relay.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "릴레이 시작 취소됨: 시작 중에 중지 요청이 들어왔습니다");
  EXPECT_FALSE(relay_running());
  auto status = dispatch("mcp_relay_status");
  ASSERT_EQ(status.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto st = status.get();
  ASSERT_TRUE(st);
  // The status still names the configured port although the relay is not running.
  EXPECT_EQ(json::parse(st->text), (json{{"port", port}, {"running", false}}));
  int probe = quorvel::test::connect_loopback(port);
  EXPECT_EQ(probe, -1) << "something listens on " << port;
  if (probe >= 0) ::close(probe);

  // The switch turned on again afterwards starts the relay.
  auto again = start_relay();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::parse(again->text).get<int>(), port);
  EXPECT_TRUE(relay_running());
}

TEST(CoreGovernance, SupervisorBuildsPolicyBridgeAuditAndAStoppedRelay) {
  quorvel::test::TempDir tmp;
  const std::string line =
      R"({"timestamp":"1","session_id":"s","host":"h","event_type":"action_executed","capability":null,"policy_decision":null,"user_decision":null,"details":null})";
  fs::create_directories(tmp.path() / "data");
  // The same line is written twice, and both count: the log is loaded entry by entry without
  // merging equal ones.
  quorvel::test::write_text(tmp.path() / "data" / "audit.log", line + "\n" + line + "\n");
  asio::io_context io;
  core::app::CoreSupervisor::Options options;
  options.data_dir = tmp.path() / "data";
  options.credential_backend = std::make_shared<quorvel::test::FakeCredentialBackend>();
  // Nothing runs this io_context, so the test reads what the constructor alone has set up and
  // takes each lock with try_lock instead of awaiting it.
  core::app::CoreSupervisor sup(io.get_executor(), std::move(options));
  // No relay port is given in the options, so this is the default one.
  EXPECT_EQ(sup.mcp_relay.port, 9800);
  EXPECT_FALSE(sup.mcp_relay.shutdown_tx);
  EXPECT_FALSE(sup.mcp_relay.session_tokens);
  EXPECT_FALSE(sup.mcp_relay.pending_approvals);
  auto audit = sup.audit_logger->try_lock();
  ASSERT_TRUE(audit);
  EXPECT_EQ((*audit)->entries().size(), 2u);
  EXPECT_EQ((*audit)->max_entries(), 10000u);
  EXPECT_EQ((*audit)->path(), tmp.path() / "data" / "audit.log");
  auto policy = sup.policy_engine->try_lock();
  // With no policy set up for the session, a tool call is neither allowed nor denied; the user has
  // to be asked.
  EXPECT_EQ((*policy)->evaluate("s", "h", core::policy::types::Capability::tool_call("x")),
            core::policy::types::PolicyDecision::Ask);
  auto bridge = sup.agent_bridge->try_lock();
  EXPECT_TRUE((*bridge)->pending_approvals().empty());
}

// AppState: the one mutex around the core serialises the commands that lock it.
#include "lib/app_state.hpp"
#include "lib/registry.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace quorvel::app;
using nlohmann::json;
namespace fs = std::filesystem;

// Drops every event. The registry's services take an emitter, and neither test command emits
// anything.
class NullEmitter final : public EventEmitter {
 public:
  void send_all(std::string_view, RawJson) override {}
  void send_to(std::string_view, std::string_view, RawJson) override {}
};

// Opened by the test; the holding command keeps AppState locked until then.
boost::asio::steady_timer* gate = nullptr;
// Steps of both commands in the order they ran. The commands are free functions, so the log is a
// global, and SetUp empties it for each test.
std::vector<std::string> order;

// Takes the core's lock, then suspends on `gate` with the guard still in the coroutine frame, so
// the lock stays held across the suspension until the command ends.
boost::asio::awaitable<CommandResult> test_hold(CommandContext ctx, NoArgs) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  order.push_back("hold locked");
  boost::system::error_code ec;
  // Cancelling the timer completes the wait with an error. Redirected into `ec` it is ignored;
  // otherwise the await would throw and the next step would never be logged.
  co_await gate->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  order.push_back("hold releases");
  co_return RawJson::of(json(core->data_dir.filename().string()));
}

// Must wait at the lock while test_hold has it, so its single log entry shows when the lock was
// handed over.
boost::asio::awaitable<CommandResult> test_touch(CommandContext ctx, NoArgs) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  order.push_back("touch locked");
  co_return RawJson::of(json(core->profile_store.records().size()));
}

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; remove_all clears what an
    // earlier run with the same id left.
    dir = fs::temp_directory_path() / ("quorvel-appstate-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    quorvel::core::app::CoreSupervisor::Options options;
    options.data_dir = dir / "data";
    state = AppState::create(core_io.get_executor(), std::move(options));
    order.clear();
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  boost::asio::io_context core_io;  // the MCP servers' executor (none is started here)
  // Declared after `core_io`, so it is destroyed first, while the context behind its executor
  // still exists.
  AppState state;
};

TEST_F(AppStateTest, CommandsThatLockTheCoreWaitForEachOther) {
  boost::asio::io_context io;
  // Never expires by itself: only the cancel below opens the gate.
  boost::asio::steady_timer timer(io, boost::asio::steady_timer::time_point::max());
  gate = &timer;
  Registry registry(Services{io.get_executor(), std::make_shared<NullEmitter>(), state});
  registry.add_task<NoArgs>("test_hold", {}, &test_hold, quorvel::app::shape::any());
  registry.add_task<NoArgs>("test_touch", {}, &test_touch, quorvel::app::shape::any());

  std::vector<std::string> answers;
  auto record = [&](std::string name) {
    return [&answers, name](CommandResult r) { answers.push_back(name + "=" + (r ? r->text : r.error())); };
  };
  registry.dispatch("test_hold", json::object(), "main", record("hold"));
  registry.dispatch("test_touch", json::object(), "main", record("touch"));
  // Runs just what is ready and returns, where run() would block on the gate. Afterwards hold is
  // suspended at the gate and touch at the lock.
  io.poll();
  EXPECT_TRUE(state.core->is_locked());
  EXPECT_EQ(order, std::vector<std::string>{"hold locked"});
  EXPECT_TRUE(answers.empty());

  // The pending wait kept the context from running out of work, so run() needs no restart and
  // returns once both commands have answered.
  timer.cancel();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"hold locked", "hold releases", "touch locked"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"hold=\"data\"", "touch=0"}));
  EXPECT_FALSE(state.core->is_locked());
  gate = nullptr;
}

TEST_F(AppStateTest, EveryCommandSharesTheOneSupervisor) {
  boost::asio::io_context io;
  Registry registry(Services{io.get_executor(), std::make_shared<NullEmitter>(), state});
  AppState copy = state;
  EXPECT_EQ(copy.core.get(), state.core.get());
  auto guard = state.core->try_lock();
  ASSERT_TRUE(guard);
  // A copied AppState points to the same core, so the guard taken through `state` blocks it here
  // too.
  EXPECT_FALSE(copy.core->try_lock());  // the same mutex
  guard->unlock();
  EXPECT_TRUE(copy.core->try_lock());
}

}  // namespace

// A context on a thread of its own: its tasks and their hand-offs run on that one
// thread; finish() lets them end, and stops and keeps (never destroys) those that do not.
#include "util/io_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace asio = boost::asio;
using quorvel::core::util::IoThread;
using namespace std::chrono_literals;

namespace {

// Sets its flag when destroyed: tells whether a task's frame was.
struct Witness {
  // Shared, so a test can still read the flag after the witness has moved into a coroutine's
  // frame.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  Witness() = default;
  // The move leaves the source's pointer null, so destroying a moved-from witness sets nothing.
  // With copies instead, the first temporary to go would report the frame as gone while it still
  // lives.
  Witness(Witness&& o) noexcept : gone(std::move(o.gone)) {}
  ~Witness() {
    if (gone) *gone = true;
  }
};

// Taking the witness by value puts it in the coroutine's frame, so it goes exactly when the frame
// does. The woke flag is set only if the wait runs to its end.
asio::awaitable<void> sleep_holding(std::chrono::milliseconds d, Witness w, std::shared_ptr<std::atomic<bool>> woke) {
  (void)w;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  *woke = true;
}

}  // namespace

TEST(IoThread, TasksAndTheirHandOffsRunOnItsOneThreadWithSignalsBlocked) {
  IoThread io("qv-test-io");
  std::promise<std::thread::id> first, second;
  std::promise<bool> sigpipe_blocked;
  asio::post(io.executor(), [&] {
    first.set_value(std::this_thread::get_id());
    sigset_t mask;
    // With a null new set the call changes nothing and only reads the thread's current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpipe_blocked.set_value(sigismember(&mask, SIGPIPE) == 1);
    // A hand-off from one of its tasks to the next.
    asio::post(io.executor(), [&] { second.set_value(std::this_thread::get_id()); });
  });
  // Each get() waits for its task to set the promise, so the locals captured by reference are
  // still alive when the tasks use them.
  const auto a = first.get_future().get();
  EXPECT_NE(a, std::this_thread::get_id());
  EXPECT_EQ(second.get_future().get(), a);
  EXPECT_TRUE(sigpipe_blocked.get_future().get());
  EXPECT_TRUE(io.finish(2s));
  EXPECT_TRUE(io.finish(0ms)) << "a later call answers as the first did";
}

TEST(IoThread, FinishWaitsForTasksThatEndByThemselves) {
  IoThread io("qv-test-io");
  Witness w;
  auto gone = w.gone;
  auto woke = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(io.executor(), sleep_holding(100ms, std::move(w), woke), asio::detached);
  EXPECT_TRUE(io.finish(5s));
  // Both flags matter: the timer ran out by itself, and the finished coroutine's frame was then
  // destroyed.
  EXPECT_TRUE(*woke);
  EXPECT_TRUE(*gone);
}

TEST(IoThread, ATaskThatDoesNotEndIsStoppedAndKeptNotDestroyed) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto woke = std::make_shared<std::atomic<bool>>(false);
  {
    IoThread io("qv-test-io");
    Witness w;
    gone = w.gone;
    asio::co_spawn(io.executor(), sleep_holding(std::chrono::hours(1), std::move(w), woke), asio::detached);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(io.finish(50ms));
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the task got its full 50 ms to end, the upper one that nobody
    // waited for its one-hour timer.
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(io.finish(5s)) << "a later call answers as the first did, at once";
    // Work posted after the stop is never run.
    std::atomic<bool> ran{false};
    asio::post(io.executor(), [&ran] { ran = true; });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran);
  }
  // Looked at after the scope has closed, so the destructor of the IoThread must have left the
  // frame alone as well.
  EXPECT_FALSE(*gone) << "the stopped task's frame must not be destroyed";
  EXPECT_FALSE(*woke);
}

TEST(IoThread, DestroyedWithoutFinishStopsItsThread) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  {
    IoThread io("qv-test-io");
    Witness w;
    gone = w.gone;
    asio::co_spawn(io.executor(), sleep_holding(std::chrono::hours(1), std::move(w), std::make_shared<std::atomic<bool>>()),
                   asio::detached);
  }
  // Getting here at all is part of the check: a destructor that waited for the task would block
  // for an hour.
  EXPECT_FALSE(*gone);
}

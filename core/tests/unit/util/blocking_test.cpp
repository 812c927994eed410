#include "util/blocking.hpp"

#include "support/async_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using boost::asio::awaitable;
using quorvel::core::util::run_blocking;

namespace {

awaitable<void> result_thread_and_resumption() {
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  std::string r = co_await run_blocking([&worker] {
    worker = std::this_thread::get_id();
    return std::string("목록");
  });
  EXPECT_EQ(r, "목록");
  EXPECT_NE(worker, caller);
  EXPECT_EQ(std::this_thread::get_id(), caller) << "must resume on the caller's executor";

  bool ran = false;
  co_await run_blocking([&ran] { ran = true; });
  EXPECT_TRUE(ran);

  std::string what;
  try {
    co_await run_blocking([]() -> int { throw std::runtime_error("keychain locked"); });
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "keychain locked");
  EXPECT_EQ(std::this_thread::get_id(), caller);
}

// Jobs that each block until all of them run at once: a fixed small pool would hang.
awaitable<int> rendezvous(std::latch* all, std::atomic<int>* done) {
  int v = co_await run_blocking([all] {
    all->arrive_and_wait();
    return 1;
  });
  done->fetch_add(v);
  co_return v;
}

awaitable<void> many_blocked_at_once(int n) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::latch all(n);
  std::atomic<int> done{0};
  for (int i = 0; i < n; ++i) boost::asio::co_spawn(ex, rendezvous(&all, &done), boost::asio::detached);
  while (done.load() < n) {
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

// A job that runs until `release` is set; `started` is counted down once it runs.
awaitable<void> held_job(std::latch* started, std::atomic<bool>* release) {
  co_await run_blocking([started, release] {
    started->count_down();
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

}  // namespace

TEST(RunBlocking, ResultExceptionAndResumption) { quorvel::test::run_async(result_thread_and_resumption()); }
TEST(RunBlocking, PoolGrowsForBlockedJobs) { quorvel::test::run_async(many_blocked_at_once(24)); }

// A runner ended right after its last answer came back: the pool thread that posted the
// answer may still be inside the post, and must not find the context gone (ASan).
TEST(RunBlocking, ARunnerEndedRightAfterAnAnswerLeavesThePoolThreadAContext) {
  for (int i = 0; i < 1000; ++i) {
    quorvel::test::AsyncRunner rt(1);
    EXPECT_EQ(rt.run(run_blocking([i] { return i; })), i);
  }
}

// The program's quit: its runtime is stopped and joined while a job still runs. The job's
// answer is posted to that runtime once the job ends; waiting for the pool to be idle
// before the runtime goes keeps the post from landing in freed memory (ASan).
TEST(RunBlocking, WaitIdleOutlastsAJobStillRunningAtQuit) {
  auto& blocking = quorvel::core::util::BlockingPool::instance();
  std::latch started(1);
  std::atomic<bool> release{false};
  {
    boost::asio::thread_pool pool(1);
    boost::asio::co_spawn(pool, held_job(&started, &release), boost::asio::detached);
    started.wait();
    pool.stop();
    pool.join();
    EXPECT_FALSE(blocking.wait_idle(std::chrono::milliseconds(50)));
    std::thread([&release] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      release = true;
    }).detach();
    EXPECT_TRUE(blocking.wait_idle(std::chrono::seconds(10)));
  }
  EXPECT_TRUE(blocking.wait_idle(std::chrono::seconds(1)));
}

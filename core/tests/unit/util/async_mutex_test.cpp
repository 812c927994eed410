/*
 * Checks that a coroutine mutex excludes, queues in arrival order, survives a waiter that gives
 * up, and costs no executor hop when free. Most tests follow one pattern: a guard is taken first
 * so that spawned coroutines must queue, the waiter count or a short sleep confirms that they
 * have, and only then is the guard unlocked. Results come back through flags and counters that
 * outlive the coroutines, and the polling for them is mostly bounded, so a lost wake-up there
 * shows as a failed check and not as a hang.
 */
#include "util/async_mutex.hpp"
#include "util/locked.hpp"
#include "util/timeout.hpp"

#include "support/async_run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using quorvel::core::util::AsyncMutex;
using quorvel::core::util::Locked;
using quorvel::core::util::TimedOut;
using quorvel::core::util::with_timeout;

namespace {

// `m` keeps `seen` valid even if the mutex under test lets two waiters in at once; `finished` is
// atomic because the test thread polls it while the pool runs.
struct Order {
  std::mutex m;
  std::vector<int> seen;
  std::atomic<int> finished{0};
};

awaitable<void> queued_waiter(AsyncMutex* mx, Order* order, int id) {
  auto g = co_await mx->lock();
  // Still held across a suspension.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
  {
    std::lock_guard lk(order->m);
    order->seen.push_back(id);
  }
  // The guard `g` is still held here and goes only when the coroutine ends, so a full count does
  // not yet mean that the mutex is free.
  order->finished.fetch_add(1);
}

// Tries up to 2000 times with a 1 ms sleep between, so a condition that never comes true returns
// false after a little over two seconds.
template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 2000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace

// Waiters arriving one after another from a four-thread pool get the lock in arrival order.
TEST(AsyncMutex, FifoOrderUnderContention) {
  boost::asio::thread_pool pool(4);
  AsyncMutex mx;
  Order order;
  // Holding the lock before any waiter starts forces all of them into the queue.
  auto first = mx.try_lock();
  ASSERT_TRUE(first);
  constexpr int n = 24;
  for (int i = 0; i < n; ++i) {
    boost::asio::co_spawn(pool, queued_waiter(&mx, &order, i), boost::asio::detached);
    // Each waiter must be queued before the next is spawned; otherwise the pool's four threads
    // could enqueue them in any order and the expected sequence would mean nothing.
    ASSERT_TRUE(eventually([&] { return mx.waiters() == static_cast<std::size_t>(i + 1); })) << i;
  }
  first->unlock();
  ASSERT_TRUE(eventually([&] { return order.finished.load() == n; }));
  // The join waits for the last coroutine to drop its guard. Only after it can `seen` be read
  // without `m` and the mutex be expected free.
  pool.join();
  std::vector<int> expected;
  for (int i = 0; i < n; ++i) expected.push_back(i);
  EXPECT_EQ(order.seen, expected);
  EXPECT_FALSE(mx.is_locked());
}

namespace {

struct Shared {
  AsyncMutex mx;
  long counter = 0;  // guarded by mx only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
};

awaitable<void> increment(Shared* s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await s->mx.lock();
    // fetch_add returns the earlier value, so anything but 0 means that another coroutine is
    // inside too.
    if (s->inside.fetch_add(1) != 0) s->overlap = true;
    long v = s->counter;
    // Suspending between the read and the write widens the window for a lost update: if two
    // coroutines both read 5, both would write 6.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
    s->counter = v + 1;
    s->inside.fetch_sub(1);
  }
}

awaitable<void> hammer(Shared* s, int tasks, int rounds) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::atomic<int> done{0};
  // The handler refers to the local `done`, so this frame must outlive all the tasks, which the
  // loop below ensures. A task that throws is counted as well; its missing increments then show in
  // the total.
  for (int t = 0; t < tasks; ++t) boost::asio::co_spawn(ex, increment(s, rounds), [&done](std::exception_ptr) { ++done; });
  while (done.load() < tasks) co_await quorvel::core::util::sleep_for(1ms);
}

}  // namespace

TEST(AsyncMutex, ExcludesAcrossSuspensionOnManyThreads) {
  boost::asio::io_context ctx;
  Shared s;
  quorvel::test::run_async(ctx, hammer(&s, 8, 300), 4);
  EXPECT_EQ(s.counter, 8 * 300);
  EXPECT_FALSE(s.overlap.load());
}

namespace {

awaitable<void> cancelled_waiter_then_next() {
  AsyncMutex mx;
  auto held = co_await mx.lock();
  // A waiter that gives up must leave the queue without the lock.
  auto attempt = with_timeout(20ms, mx.lock());
  // `held` keeps the mutex for the whole 20 ms, so the attempt can end only by timing out.
  auto r = co_await std::move(attempt);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(mx.waiters(), 0u);

  // The next waiter is served when the holder leaves.
  auto ex = co_await boost::asio::this_coro::executor;
  bool got = false;
  // The mutex and flag are passed as parameters, which are copied into the coroutine frame.
  // Captures would live in the lambda object, which is gone once this statement ends, while the
  // coroutine still runs.
  boost::asio::co_spawn(ex, [](AsyncMutex* m, bool* flag) -> awaitable<void> {
    auto g = co_await m->lock();
    *flag = true;
  }(&mx, &got), boost::asio::detached);
  // Gives the new coroutine time to start and queue, so that a false flag means it is waiting.
  co_await quorvel::core::util::sleep_for(5ms);
  EXPECT_FALSE(got);
  held.unlock();
  for (int i = 0; i < 100 && !got; ++i) co_await quorvel::core::util::sleep_for(1ms);
  EXPECT_TRUE(got);
  EXPECT_FALSE(mx.is_locked());
}

}  // namespace

TEST(AsyncMutex, CancelledWaiterDoesNotBlockTheQueue) { quorvel::test::run_async(cancelled_waiter_then_next()); }

namespace {

awaitable<void> try_lock_and_guards() {
  AsyncMutex mx;
  auto g = mx.try_lock();
  EXPECT_TRUE(g && g->owns_lock());
  EXPECT_FALSE(mx.try_lock());
  AsyncMutex::Guard moved = std::move(*g);
  // The optional still holds a guard after the move, but one that owns nothing, so its destruction
  // must not unlock what `moved` now owns.
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_TRUE(mx.is_locked());

  // Unlocking hands over to the queued waiter at once: try_lock cannot overtake it.
  auto ex = co_await boost::asio::this_coro::executor;
  bool got = false;
  boost::asio::co_spawn(ex, [](AsyncMutex* m, bool* flag) -> awaitable<void> {
    auto guard = co_await m->lock();
    *flag = true;
  }(&mx, &got), boost::asio::detached);
  co_await quorvel::core::util::sleep_for(2ms);
  EXPECT_EQ(mx.waiters(), 1u);
  moved.unlock();
  // Nothing is awaited since the unlock, so the waiter may not have run yet; the mutex must
  // already count as taken.
  EXPECT_FALSE(mx.try_lock());
  for (int i = 0; i < 100 && !got; ++i) co_await quorvel::core::util::sleep_for(1ms);
  EXPECT_TRUE(got);
  EXPECT_TRUE(mx.try_lock());
}

}  // namespace

TEST(AsyncMutex, TryLockAndGuardHandOver) { quorvel::test::run_async(try_lock_and_guards()); }

namespace {

// On one thread a handler posted before the lock runs first if taking the lock goes
// through the executor; a free mutex is taken without that hop.
awaitable<void> free_lock_takes_no_hop() {
  auto ex = co_await boost::asio::this_coro::executor;
  AsyncMutex mx;
  Locked<int> value(7);
  bool ran = false;
  boost::asio::post(ex, [&ran] { ran = true; });
  {
    auto lock = mx.lock();
    auto g = co_await std::move(lock);
    EXPECT_TRUE(g.owns_lock());
  }
  {
    auto lock = value.lock();
    auto v = co_await std::move(lock);
    EXPECT_EQ(*v, 7);
  }
  // The posted handler can run only once this coroutine gives up the thread, so a false flag shows
  // that both awaits finished inline.
  EXPECT_FALSE(ran);
  // A hop does let it run.
  co_await boost::asio::post(ex, use_awaitable);
  EXPECT_TRUE(ran);
}

}  // namespace

TEST(AsyncMutex, FreeLockTakesNoHopThroughTheExecutor) { quorvel::test::run_async(free_lock_takes_no_hop()); }

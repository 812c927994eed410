/*
 * Runs with_timeout through expiry, timely completion, a thrown exception and void operations, all
 * in one coroutine driven by the single test at the end. The cases run in order and the first two
 * share a channel, so the first must drain it or the second would receive "later".
 */
#include "util/channel.hpp"
#include "util/timeout.hpp"

#include "support/async_run.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;
using boost::asio::awaitable;
using namespace quorvel::core::util;

namespace {

// Sleeping first makes the throw come after a suspension, while the deadline is already pending.
awaitable<int> fails_now() {
  co_await sleep_for(1ms);
  throw std::runtime_error("peer closed");
}

awaitable<void> deadline_cases() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = make_channel<std::string>(ex, 2);

  // Expiry cancels the inner receive; the value sent afterwards is still in the channel.
  auto start = std::chrono::steady_clock::now();
  auto waiting = with_timeout(10ms, rx.recv());
  auto r = co_await std::move(waiting);
  EXPECT_FALSE(r.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  EXPECT_TRUE(tx.try_send(std::string("later")));
  auto v = rx.try_recv();
  CO_ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "later");

  // Finishing in time gives the value.
  EXPECT_TRUE(tx.try_send(std::string("in time")));
  auto quick = with_timeout(10s, rx.recv());
  auto q = co_await std::move(quick);
  // The outer layer says whether the deadline was met, the inner one is recv's own result, hence
  // the double dereference.
  CO_ASSERT_TRUE(q.has_value() && q->has_value());
  EXPECT_EQ(**q, "in time");

  // The operation's exception propagates at once, not at the deadline.
  start = std::chrono::steady_clock::now();
  // Stays empty if nothing is thrown, so the comparison below fails then too.
  std::string what;
  try {
    auto failing = with_timeout(10s, fails_now());
    (void)co_await std::move(failing);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "peer closed");
  // Half the 10s limit: ample slack over the 1ms throw, yet waiting out the deadline would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // void operations.
  auto slept = with_timeout(1s, sleep_for(1ms));
  EXPECT_TRUE(co_await std::move(slept));
  auto too_long = with_timeout(1ms, sleep_for(10s));
  auto t = co_await std::move(too_long);
  CO_ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), TimedOut{});
}

}  // namespace

TEST(WithTimeout, ExpiryValueAndException) { quorvel::test::run_async(deadline_cases()); }

#include "util/broadcast.hpp"
#include "util/timeout.hpp"

#include "support/async_run.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using boost::asio::awaitable;
using namespace quorvel::core::util;

namespace {

template <class T>
const T* value_of(const BroadcastResult<T>& r) {
  auto* p = std::get_if<std::shared_ptr<const T>>(&r);
  return p ? p->get() : nullptr;
}

awaitable<void> lag_then_oldest_held() {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(tx.send(i));
  auto first = co_await rx.recv();
  EXPECT_EQ(std::get_if<Lagged>(&first) ? std::get<Lagged>(first).missed : 0u, 3u);
  for (int want = 3; want < 7; ++want) {
    auto r = co_await rx.recv();
    CO_ASSERT_TRUE(value_of(r) != nullptr);
    EXPECT_EQ(*value_of(r), want);
  }
  EXPECT_FALSE(rx.try_recv().has_value());
}

}  // namespace

TEST(Broadcast, LaggingReceiverIsToldWhatItMissed) { quorvel::test::run_async(lag_then_oldest_held()); }

TEST(Broadcast, NoReceiverDropsAndLateSubscriberSeesOnlyNewValues) {
  Broadcast<std::string> tx(8);
  EXPECT_FALSE(tx.send("lost"));
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(tx.send("seen"));
  auto late = tx.subscribe();
  EXPECT_FALSE(late.try_recv().has_value());
  auto r = rx.try_recv();
  ASSERT_TRUE(r && value_of(*r));
  EXPECT_EQ(*value_of(*r), "seen");
  { auto gone = std::move(rx); }
  { auto gone = std::move(late); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("lost again"));
}

// Every receiver reads the one stored value; it is released once all have read it.
TEST(Broadcast, ValuesAreSharedNotCopied) {
  Broadcast<std::vector<char>> tx(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  ASSERT_TRUE(tx.send(std::vector<char>(4096, 'x')));
  auto ra = a.try_recv();
  auto rb = b.try_recv();
  ASSERT_TRUE(ra && rb);
  auto pa = std::get<std::shared_ptr<const std::vector<char>>>(*ra);
  auto pb = std::get<std::shared_ptr<const std::vector<char>>>(*rb);
  EXPECT_EQ(pa.get(), pb.get());
  std::weak_ptr<const std::vector<char>> weak = pa;
  pa.reset();
  pb.reset();
  ra.reset();
  rb.reset();
  EXPECT_TRUE(weak.expired()) << "the ring must not keep a value every receiver has read";

  // A receiver that leaves releases its share of the values it never read.
  ASSERT_TRUE(tx.send(std::vector<char>(16, 'y')));
  auto rc = a.try_recv();
  ASSERT_TRUE(rc);
  std::weak_ptr<const std::vector<char>> weak2 = std::get<std::shared_ptr<const std::vector<char>>>(*rc);
  rc.reset();
  EXPECT_FALSE(weak2.expired());
  { auto gone = std::move(b); }
  EXPECT_TRUE(weak2.expired());
}

namespace {

awaitable<void> close_after_last_sender() {
  auto tx = std::make_unique<Broadcast<int>>(8);
  auto rx = tx->subscribe();
  auto copy = std::make_unique<Broadcast<int>>(*tx);
  tx->send(1);
  tx.reset();
  copy->send(2);
  copy.reset();
  auto r1 = co_await rx.recv();
  auto r2 = co_await rx.recv();
  auto r3 = co_await rx.recv();
  CO_ASSERT_TRUE(value_of(r1) && value_of(r2));
  EXPECT_EQ(*value_of(r1), 1);
  EXPECT_EQ(*value_of(r2), 2);
  EXPECT_TRUE(std::holds_alternative<Closed>(r3));
}

awaitable<void> send_later(Broadcast<int> tx) {
  co_await sleep_for(5ms);
  tx.send(42);
}

awaitable<void> waiting_receiver_is_woken_and_cancel_skips_nothing() {
  auto ex = co_await boost::asio::this_coro::executor;
  Broadcast<int> tx(8);
  auto rx = tx.subscribe();
  auto attempt = with_timeout(5ms, rx.recv());
  auto timed = co_await std::move(attempt);
  EXPECT_FALSE(timed.has_value());
  boost::asio::co_spawn(ex, send_later(tx), boost::asio::detached);
  auto r = co_await rx.recv();
  CO_ASSERT_TRUE(value_of(r) != nullptr);
  EXPECT_EQ(*value_of(r), 42);
}

}  // namespace

TEST(Broadcast, ClosesAfterLastSenderOnceDrained) { quorvel::test::run_async(close_after_last_sender()); }
TEST(Broadcast, WaitingReceiverIsWoken) { quorvel::test::run_async(waiting_receiver_is_woken_and_cancel_skips_nothing()); }

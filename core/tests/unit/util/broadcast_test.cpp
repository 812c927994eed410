/*
 * Exercises a bounded broadcast queue: what each receiver sees of the values sent, when stored
 * values are released, when the channel closes, and how senders wait for slow receivers. Cases
 * that suspend are coroutines handed to run_async, while the room-wait cases drive an io_context
 * by hand through start_wait and settle, so that the waiter can be inspected between steps.
 * Receivers are subscribed before the sends they are meant to see, because a send reaches only the
 * receivers present at that moment.
 */
#include "util/broadcast.hpp"
#include "util/timeout.hpp"

#include "support/async_run.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using boost::asio::awaitable;
using namespace quorvel::core::util;

namespace {

// Borrows the value inside a receive result, or gives null when the result is a notice such as
// Lagged or Closed. The shared_ptr in r keeps the ownership, so r or another owner must outlive
// the use of the pointer.
template <class T>
const T* value_of(const BroadcastResult<T>& r) {
  auto* p = std::get_if<std::shared_ptr<const T>>(&r);
  return p ? p->get() : nullptr;
}

// Seven sends into a ring of four overwrite 0, 1 and 2. The first receive therefore reports missed
// = 3, and the next four yield 3, 4, 5 and 6.
awaitable<void> lag_then_oldest_held() {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  // Overwriting an unread value is no failure for the sender: send stays true while a receiver
  // exists.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(tx.send(i));
  auto first = co_await rx.recv();
  // The fallback 0 makes any other kind of result fail the comparison instead of throwing from
  // std::get.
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
  // A value sent to nobody is not kept for later: the receiver subscribed next finds nothing.
  EXPECT_FALSE(tx.send("lost"));
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(tx.send("seen"));
  // The ring still holds "seen" here because rx has not read it, yet a new receiver starts behind
  // it.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.try_recv().has_value());
  auto r = rx.try_recv();
  ASSERT_TRUE(r && value_of(*r));
  EXPECT_EQ(*value_of(*r), "seen");
  { auto gone = std::move(rx); }
  { auto gone = std::move(late); }
  // The moved-from rx and late are still in scope and must not be counted; only the destroyed
  // owners mattered.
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
  // Equal addresses show that one object is shared; comparing contents would also pass with
  // copies.
  EXPECT_EQ(pa.get(), pb.get());
  // ra, rb, pa and pb each own a reference, so all four are reset before the weak pointer can
  // reveal whether the ring still has one.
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
  // b has not read this value yet, so the ring still holds it although a's result is gone.
  EXPECT_FALSE(weak2.expired());
  { auto gone = std::move(b); }
  EXPECT_TRUE(weak2.expired());
}

namespace {

// One living copy of the Broadcast keeps the channel open. The senders sit in unique_ptrs so that
// each can be destroyed at a chosen point; 1 goes through the first and 2 through the copy, and
// both must be read before Closed appears.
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

// The sender is taken by value so that the coroutine frame owns one for itself, and the delay
// gives the receiver time to suspend first.
awaitable<void> send_later(Broadcast<int> tx) {
  co_await sleep_for(5ms);
  tx.send(42);
}

// A receive that runs out of time must leave the receiver's position alone: the same receiver
// waits again and has to get 42, the first value ever sent.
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

namespace {

// A wait for room started on `ctx`; `done` once it completed, `error` when it threw.
struct RoomWait {
  bool done = false;
  std::exception_ptr error;
};

// Runs the context until nothing is ready, so on return the waiter has either finished or
// suspended. The state is shared with the completion handler, which may run long after this call.
// With the default empty slot the wait cannot be cancelled.
std::shared_ptr<RoomWait> start_wait(boost::asio::io_context& ctx, const Broadcast<int>& tx, std::size_t limit,
                                     boost::asio::cancellation_slot slot = {}) {
  auto w = std::make_shared<RoomWait>();
  auto done = [w](std::exception_ptr e) {
    w->done = true;
    w->error = e;
  };
  boost::asio::co_spawn(ctx, tx.wait_room(limit), boost::asio::bind_cancellation_slot(slot, std::move(done)));
  ctx.poll();
  // A context that ran out of work is stopped and would run nothing on the next poll without a
  // restart.
  ctx.restart();
  return w;
}

// Runs the handlers made ready by the last step, such as the resumption of a waiter after a read;
// until then its done flag cannot change.
void settle(boost::asio::io_context& ctx) {
  ctx.poll();
  ctx.restart();
}

// A Lagged notice counts as a read too. A failed ASSERT leaves only this helper, so the calling
// test goes on, marked as failed.
void read_n(BroadcastReceiver<int>& rx, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(rx.try_recv().has_value());
}

}  // namespace

// The slowest receiver decides; the waiter resumes once it is back to half the limit,
// not on every value it reads.
TEST(Broadcast, RoomWaitFollowsTheSlowestReceiver) {
  boost::asio::io_context ctx;
  Broadcast<int> tx(16);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.send(i));
  read_n(fast, 8);
  // The check is strict: with the slowest receiver 8 behind, a limit of 8 is used up while 9 still
  // leaves room.
  EXPECT_FALSE(tx.has_room(8));
  EXPECT_TRUE(tx.has_room(9));
  auto w = start_wait(ctx, tx, 8);
  EXPECT_FALSE(w->done);
  read_n(slow, 3);  // 5 behind: room for a plain check, but not yet half the limit
  settle(ctx);
  EXPECT_TRUE(tx.has_room(8));
  EXPECT_FALSE(w->done);
  // Now 4 behind, exactly half of 8, which is enough to resume the waiter.
  read_n(slow, 1);
  settle(ctx);
  EXPECT_TRUE(w->done);
  EXPECT_FALSE(w->error);
}

// Every way a waiter must be let go: the lagging receiver leaves, it catches up after
// plain sends overran it, or there is nobody to wait for at all.
TEST(Broadcast, RoomWaitEndsWhenNothingHoldsItBack) {
  struct Case {
    const char* name;
    int receivers;  // the first one is the slow one; the others read everything
    int sent;
    bool wait_expected;
    std::function<void(std::vector<BroadcastReceiver<int>>&)> release;
  };
  const std::vector<Case> cases = {
      {"slow receiver dropped", 2, 6, true, [](auto& rxs) { rxs.erase(rxs.begin()); }},
      {"only receiver dropped", 1, 6, true, [](auto& rxs) { rxs.clear(); }},
      {"lagged receiver reads on", 1, 20, true,
       [](auto& rxs) {
         auto first = rxs[0].try_recv();  // Lagged{4}, then the 16 held values
         ASSERT_TRUE(first && std::holds_alternative<Lagged>(*first));
         read_n(rxs[0], 16);
       }},
      {"no receiver", 0, 6, false, [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ctx;
    Broadcast<int> tx(16);
    std::vector<BroadcastReceiver<int>> rxs;
    for (int i = 0; i < c.receivers; ++i) rxs.push_back(tx.subscribe());
    // The result is ignored because send returns false in the case without receivers.
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    // Starting at 1 leaves the first receiver with its whole backlog, and does nothing for zero or
    // one receiver.
    for (std::size_t i = 1; i < rxs.size(); ++i) {
      while (rxs[i].try_recv()) {
      }
    }
    // With 6 or 20 values sent, the unread receiver is past the limit of 4 and the wait suspends.
    // Without receivers it completes inside start_wait.
    auto w = start_wait(ctx, tx, 4);
    EXPECT_EQ(w->done, !c.wait_expected);
    c.release(rxs);
    settle(ctx);
    EXPECT_TRUE(w->done);
    EXPECT_FALSE(w->error);
  }
}

TEST(Broadcast, CancelledRoomWaitThrowsAndLeavesOthersWaiting) {
  boost::asio::io_context ctx;
  Broadcast<int> tx(16);
  auto rx = tx.subscribe();
  for (int i = 0; i < 6; ++i) tx.send(i);
  boost::asio::cancellation_signal stop;
  // Both waits are on the same broadcast, but only this one listens to the signal.
  auto cancelled = start_wait(ctx, tx, 4, stop.slot());
  auto other = start_wait(ctx, tx, 4);
  stop.emit(boost::asio::cancellation_type::terminal);
  settle(ctx);
  ASSERT_TRUE(cancelled->done);
  try {
    std::rethrow_exception(cancelled->error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "a cancelled wait throws operation_aborted";
  }
  EXPECT_FALSE(other->done);
  // The surviving waiter must still be registered: reading all six brings the backlog to 0, below
  // half of 4.
  read_n(rx, 6);
  settle(ctx);
  EXPECT_TRUE(other->done);
  EXPECT_FALSE(other->error);
}

namespace {

constexpr int kPublishers = 4;
constexpr int kPerPublisher = 3000;

// One publisher of (id, 0..n-1), each value sent only when there is room.
awaitable<void> publish_with_room(Broadcast<std::pair<int, int>> tx, int id) {
  for (int i = 0; i < kPerPublisher; ++i) {
    co_await tx.wait_room(4);
    tx.send({id, i});
  }
}

// A slow reader on a multi-threaded context, a second receiver that leaves half-way,
// and publishers that wait for room: nothing is lost, each publisher's values in order.
awaitable<void> flow_controlled_publishers_lose_nothing() {
  auto ex = co_await boost::asio::this_coro::executor;
  Broadcast<std::pair<int, int>> tx(16);
  auto rx = tx.subscribe();
  auto leaver = std::make_shared<BroadcastReceiver<std::pair<int, int>>>(tx.subscribe());
  for (int id = 0; id < kPublishers; ++id) boost::asio::co_spawn(ex, publish_with_room(tx, id), boost::asio::detached);
  std::map<int, int> next;
  int total = 0;
  int lagged = 0;
  while (total < kPublishers * kPerPublisher) {
    auto r = co_await rx.recv();
    if (std::holds_alternative<Lagged>(r)) ++lagged;
    const auto* v = value_of(r);
    CO_ASSERT_TRUE(v != nullptr || std::holds_alternative<Lagged>(r));
    if (!v) continue;
    // The map creates a missing counter as 0, so each publisher's first value must carry 0.
    EXPECT_EQ(v->second, next[v->first]) << "publisher " << v->first;
    next[v->first] = v->second + 1;
    ++total;
    // Pausing after every 64th value lets a backlog build up, so that publishers really have to
    // wait.
    if (total % 64 == 0) co_await sleep_for(1ms);
    if (total == kPublishers * kPerPublisher / 2) {
      // Dropped by another task, maybe on another thread, while publishers wait on it.
      boost::asio::post(ex, [gone = std::move(leaver)]() mutable { gone.reset(); });
    } else if (leaver && total < kPublishers * kPerPublisher / 2) {
      // Drained along the way, or it would become the slowest receiver, stop the publishers and
      // keep the loop from reaching the half-way point of 6000. After the move above leaver is
      // null, which ends this branch.
      while (auto l = leaver->try_recv()) {
      }
    }
  }
  EXPECT_EQ(lagged, 0);
  for (int id = 0; id < kPublishers; ++id) EXPECT_EQ(next[id], kPerPublisher);
}

}  // namespace

TEST(Broadcast, FlowControlledPublishersLoseNothing) {
  quorvel::test::run_async(flow_controlled_publishers_lose_nothing(), 4);
}

/*
 * Exercises a bounded channel with many senders and one receiver, and a oneshot that carries a
 * single reply. Most outcomes are driven by the lifetime of the handles: a side is ended by
 * assigning a default-constructed handle or by destroying its owner, and the other side must
 * notice. Where a wait has to be under way first, a detached coroutine sleeps 5 ms before it acts.
 * The threaded cases add order and completeness when the two ends run on different threads.
 */
#include "util/channel.hpp"
#include "util/oneshot.hpp"
#include "util/timeout.hpp"

#include "support/async_run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using boost::asio::awaitable;
using namespace quorvel::core::util;

namespace {

awaitable<void> last_sender_drop_closes() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = make_channel<int>(ex, 8);
  auto copy = std::make_unique<Sender<int>>(tx);
  auto sent = co_await tx.send(1);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(copy->try_send(2));
  // A structured binding cannot be ended early, so assigning an empty Sender is how the handle is
  // given up.
  tx = Sender<int>();  // one copy left: still open
  EXPECT_FALSE(copy->is_closed());
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  EXPECT_TRUE(copy->try_send(3));
  copy.reset();  // the last copy: values already sent are still delivered, then nullopt
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(3));
  EXPECT_EQ(co_await rx.recv(), std::nullopt);
  // A poller has to learn that no value will follow, so a drained and closed channel must say
  // closed here, not empty.
  auto again = rx.try_recv();
  CO_ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TryRecvError::closed);
}

// A receiver already waiting is woken by the last sender's drop.
awaitable<void> drop_sender(std::shared_ptr<Sender<int>> tx) {
  co_await sleep_for(5ms);
  tx.reset();
}

awaitable<void> waiting_receiver_sees_close() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = make_channel<int>(ex, 1);
  // Moving tx leaves the task with the only live sender. A copy kept here would hold the channel
  // open and the receive below would never end.
  boost::asio::co_spawn(ex, drop_sender(std::make_shared<Sender<int>>(std::move(tx))), boost::asio::detached);
  EXPECT_EQ(co_await rx.recv(), std::nullopt);
}

}  // namespace

TEST(Channel, LastSenderDropCloses) { quorvel::test::run_async(last_sender_drop_closes()); }
TEST(Channel, WaitingReceiverWokenByLastDrop) { quorvel::test::run_async(waiting_receiver_sees_close()); }

namespace {

// The first two close the channel before the send starts; the last does so while the send is
// suspended on a full channel.
enum class CloseBy { receiver_dropped, receiver_closed, receiver_dropped_while_full };

awaitable<void> drop_receiver_later(std::shared_ptr<Receiver<std::string>> rx) {
  co_await sleep_for(5ms);
  rx.reset();
}

// Closes the channel in the given way and returns the error text of an awaited send, or "sent" if
// it went through. try_send is checked afterwards, when the channel is closed in every case.
awaitable<std::string> send_after(CloseBy how) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = make_channel<std::string>(ex, 1);
  switch (how) {
    case CloseBy::receiver_dropped:
      rx = Receiver<std::string>();
      break;
    case CloseBy::receiver_closed:
      rx.close();
      break;
    case CloseBy::receiver_dropped_while_full: {
      EXPECT_TRUE(tx.try_send(std::string("fills the only slot")));
      auto holder = std::make_shared<Receiver<std::string>>(std::move(rx));
      boost::asio::co_spawn(ex, drop_receiver_later(std::move(holder)), boost::asio::detached);
      break;  // the send below waits for room, then learns the receiver is gone
    }
  }
  // In the full case the receiver lives on for about 5 ms, so the channel need not be closed yet.
  EXPECT_TRUE(tx.is_closed() || how == CloseBy::receiver_dropped_while_full);
  std::string v = "x";
  auto r = co_await tx.send(std::move(v));
  EXPECT_FALSE(r);
  auto t = tx.try_send(std::string("y"));
  EXPECT_FALSE(t);
  if (!t) {
    EXPECT_EQ(t.error(), TrySendError::closed);
  }
  co_return r ? std::string("sent") : r.error();
}

}  // namespace

TEST(Channel, SendFailsWithChannelClosed) {
  for (auto how : {CloseBy::receiver_dropped, CloseBy::receiver_closed, CloseBy::receiver_dropped_while_full}) {
    EXPECT_EQ(quorvel::test::run_async(send_after(how)), "channel closed") << static_cast<int>(how);
  }
  EXPECT_EQ(to_string(TrySendError::closed), "channel closed");
  EXPECT_EQ(to_string(TrySendError::full), "channel full");
}

namespace {

// Works on the caller's receiver and vector through pointers, so both must stay alive until the
// value is stored.
awaitable<void> take_one_later(Receiver<std::unique_ptr<int>>* rx, std::vector<int>* got) {
  co_await sleep_for(5ms);
  auto v = co_await rx->recv();
  got->push_back(**v);
}

awaitable<void> bounded_and_lossless_try_send() {
  auto ex = co_await boost::asio::this_coro::executor;
  // With two slots, 1 and 2 fill the channel and 3 is refused. The values are move-only, so the
  // refused one can be sent again only if try_send left it in place.
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(ex, 2);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  auto full = tx.try_send(std::move(third));
  CO_ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), TrySendError::full);
  CO_ASSERT_TRUE(third != nullptr);  // a failed try_send must not consume its argument

  std::vector<int> got;
  boost::asio::co_spawn(ex, take_one_later(&rx, &got), boost::asio::detached);
  auto sent = co_await tx.send(std::move(third));  // waits for the receiver to make room
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, std::vector<int>{1});
  // Taking 1 made room for 3 behind 2, so the order of sending is kept even though 3 had to wait.
  for (int want : {2, 3}) {
    auto v = rx.try_recv();
    CO_ASSERT_TRUE(v);
    EXPECT_EQ(**v, want);
  }
  auto empty = rx.try_recv();
  CO_ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), TryRecvError::empty);
}

}  // namespace

TEST(Channel, BoundedAndTrySendKeepsTheValue) { quorvel::test::run_async(bounded_and_lossless_try_send()); }

// Without a slot no value could ever be queued, so creation throws instead of returning a channel.
TEST(Channel, ZeroCapacityIsRejected) {
  boost::asio::io_context ctx;
  EXPECT_THROW(make_channel<int>(ctx.get_executor(), 0), std::invalid_argument);
}

namespace {

// producer picks the counter on the receiving side, and seq is the position within that producer's
// own values.
struct Item {
  int producer;
  int seq;
};

// Each producer owns its copy of the sender, which goes away when the coroutine ends; the last one
// to go closes the channel.
awaitable<void> produce(Sender<Item> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    Item item{producer, i};
    auto r = co_await tx.send(item);
    // A failed send means the channel is closed, so later ones could not succeed either.
    if (!r) co_return;
  }
}

}  // namespace

// Producers on four threads and a receiver on another context: every value arrives once,
// each producer's values in order, and the channel closes after the last producer.
TEST(Channel, ManyProducersOnManyThreads) {
  // 6 times 4000 gives 24000 values through 8 slots, so producers keep running into a full
  // channel.
  constexpr int producers = 6, per = 4000;
  boost::asio::thread_pool pool(4);
  boost::asio::io_context ctx;
  auto [tx, rx] = make_channel<Item>(ctx.get_executor(), 8);
  for (int p = 0; p < producers; ++p) boost::asio::co_spawn(pool, produce(tx, p, per), boost::asio::detached);
  // Were this first sender kept, the consumer's loop would wait forever after the last producer
  // had finished.
  tx = Sender<Item>();
  // The lambda captures nothing, so the coroutine does not depend on the closure object; the
  // receiver comes in as an argument.
  auto consume = [](Receiver<Item>* r) -> awaitable<std::vector<int>> {
    std::vector<int> next(producers, 0);
    while (auto item = co_await r->recv()) {
      EXPECT_EQ(item->seq, next[item->producer]) << item->producer;
      next[item->producer] = item->seq + 1;
    }
    co_return next;
  };
  auto next = quorvel::test::run_async(ctx, consume(&rx));
  // The join must follow the consumer: before it, the producers would fill the 8 slots and never
  // finish.
  pool.join();
  // Each counter holds the next expected number, so 4000 means that 0 to 3999 all came.
  EXPECT_EQ(next, std::vector<int>(producers, per));
}

namespace {

awaitable<void> oneshot_cases() {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("답"));
    auto r = co_await rx.wait();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, "답");
    // The value is handed out once; a second wait fails instead of repeating it.
    auto again = co_await rx.wait();
    EXPECT_FALSE(again);
  }
  {  // dropped unsent before the wait
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    auto r = co_await rx.wait();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "closed");
  }
  {  // dropped unsent while the receiver waits
    auto [tx, rx] = make_oneshot<int>();
    auto ex = co_await boost::asio::this_coro::executor;
    auto holder = std::make_shared<OneshotSender<int>>(std::move(tx));
    // The holder is an argument, not a capture: parameters live in the coroutine frame, while the
    // closure is a temporary that is gone before the task resumes from its sleep.
    boost::asio::co_spawn(ex, [](std::shared_ptr<OneshotSender<int>> s) -> awaitable<void> {
      co_await sleep_for(5ms);
      s.reset();
    }(std::move(holder)), boost::asio::detached);
    auto r = co_await rx.wait();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "closed");
  }
  {  // the receiver is gone: the reply is not wanted
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {  // a cancelled wait does not lose a later reply
    auto [tx, rx] = make_oneshot<int>();
    auto first = with_timeout(5ms, rx.wait());
    auto r1 = co_await std::move(first);
    // An empty result means that the time ran out; the oneshot itself is still open, so the send
    // below succeeds.
    EXPECT_FALSE(r1.has_value());
    EXPECT_TRUE(tx.send(9));
    auto r2 = co_await rx.wait();
    CO_ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, 9);
  }
}

}  // namespace

TEST(Oneshot, DeliversOnceAndReportsDroppedSender) { quorvel::test::run_async(oneshot_cases()); }

// Sender and receiver on different threads.
TEST(Oneshot, AcrossThreads) {
  // Many rounds let the send and the wait win the race in turn, and the round number as value
  // would expose a mixed-up reply.
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_oneshot<int>();
    boost::asio::io_context ctx;
    std::thread sender([t = std::move(tx), round]() mutable { t.send(round); });
    auto r = quorvel::test::run_async(ctx, rx.wait());
    // The join comes before the assertion, since leaving the test with a joinable thread would
    // terminate the program.
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, round);
  }
}

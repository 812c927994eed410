/*
 * Exercises the event bus, which has two ways to deliver. General events go to every receiver
 * through a buffer of 256 events, where a slow receiver loses the oldest and is told how many. A
 * session's output, status and errors go through a lane to that session's one receiver, and there
 * a byte bound tells the writer when to pause. Coroutine tests run through run_async, while the
 * last test drives the bus from several threads and uses credits to keep its receivers from
 * lagging.
 */
#include "events/event_bus.hpp"

#include "support/async_run.hpp"
#include "util/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

using boost::asio::awaitable;
using quorvel::core::events::CoreEvent;
using quorvel::core::events::EventBus;
using quorvel::core::events::EventReceiver;
using quorvel::core::events::EventRecv;
using quorvel::core::events::SessionEvents;
using quorvel::core::events::SessionState;
using quorvel::core::util::Closed;
using quorvel::core::util::Lagged;

namespace {

// The number travels in bytes_sent, so a receiver can tell which events it got and in what order.
CoreEvent numbered(std::uint64_t n) {
  return CoreEvent::TransferProgress{"t", "s1", n, 300, 0.0};
}

// Gives null when the result is Lagged or Closed instead of an event. The pointer is borrowed from
// the shared pointer inside `r`, so callers keep the result in a local for as long as they use the
// event.
const CoreEvent* event_of(const EventRecv& r) {
  auto* p = std::get_if<std::shared_ptr<const CoreEvent>>(&r);
  return p ? p->get() : nullptr;
}

awaitable<void> lagging_receiver() {
  EventBus bus;
  EXPECT_EQ(bus.capacity(), 256u);
  auto rx = bus.subscribe();
  // Nothing is read meanwhile, yet each publish succeeds: a slow receiver does not hold the
  // publisher back. With 300 events in 256 places, numbers 0 to 43 are overwritten.
  for (std::uint64_t i = 0; i < 300; ++i) EXPECT_TRUE(bus.publish(numbered(i)));
  // The loss is reported once, ahead of the events that remain: 300-256=44 missed, so the next
  // event is number 44.
  auto first = co_await rx.recv();
  CO_ASSERT_TRUE(std::holds_alternative<Lagged>(first));
  EXPECT_EQ(std::get<Lagged>(first).missed, 44u);
  for (std::uint64_t want = 44; want < 300; ++want) {
    auto r = co_await rx.recv();
    const CoreEvent* ev = event_of(r);
    CO_ASSERT_TRUE(ev != nullptr);
    auto* p = ev->get_if<CoreEvent::TransferProgress>();
    CO_ASSERT_TRUE(p != nullptr);
    EXPECT_EQ(p->bytes_sent, want);
  }
  EXPECT_FALSE(rx.try_recv().has_value()) << "exactly the 256 newest events";
}

}  // namespace

TEST(EventBus, ReceiverThreeHundredBehindMisses44ThenGetsTheNewest256) {
  quorvel::test::run_async(lagging_receiver());
}

TEST(EventBus, EventWithoutReceiverIsLostAndLateSubscriberNeverSeesIt) {
  EventBus bus;
  EXPECT_EQ(bus.receiver_count(), 0u);
  EXPECT_FALSE(bus.publish(CoreEvent::McpServerStarted{"srv", "Server", 1}));
  // A session event is lost in the same way as a general one when nobody has subscribed.
  EXPECT_FALSE(bus.publish(CoreEvent::SessionStatus{"s1", SessionState::Running}));
  auto rx = bus.subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(bus.publish(CoreEvent::McpServerStopped{"srv"}));
  // Subscribing after the publish starts behind it, even though `rx` has not read that event yet.
  auto late = bus.subscribe();
  EXPECT_FALSE(late.try_recv().has_value());
  auto r = rx.try_recv();
  ASSERT_TRUE(r && event_of(*r));
  EXPECT_EQ(event_of(*r)->get_if<CoreEvent::McpServerStopped>()->server_id, "srv");
}

namespace {

// What a session's receiver holds now, each source apart, as "tag:session" texts.
struct SessionTags {
  std::vector<std::string> lane, broadcast;
};
// Takes everything out of both queues, so a second call would show only what arrived since. "-"
// stands for an event without a session id and "none" for a result that is not an event.
SessionTags session_tags(SessionEvents& rx) {
  auto text = [](const EventRecv& r) {
    const CoreEvent* ev = event_of(r);
    const std::string* sid = ev ? ev->session_id() : nullptr;
    return ev ? std::to_string(ev->tag()) + ":" + (sid ? *sid : "-") : std::string("none");
  };
  SessionTags t;
  while (auto r = rx.lane().try_recv()) t.lane.push_back(text(*r));
  while (auto r = rx.broadcast().try_recv()) t.broadcast.push_back(text(*r));
  return t;
}

}  // namespace

// A session's output, status and errors reach its own receiver only, in order, and are
// not copied on the way; every other event reaches every receiver.
TEST(EventBus, SessionEventsReachOnlyTheirOwnSessionInOrder) {
  EventBus bus;
  auto s1 = bus.subscribe_session("s1");
  auto s2 = bus.subscribe_session("s2");
  auto plain = bus.subscribe();
  auto tx = bus.sender();
  std::vector<std::uint8_t> big(4096, 'a');
  // Moving a vector hands over its buffer, so this address must come out again at the receiver if
  // no step copies the data.
  const std::uint8_t* buffer = big.data();
  EXPECT_TRUE(tx.send(CoreEvent::SessionOutput{"s1", std::move(big)}));
  EXPECT_TRUE(tx.send(CoreEvent::SessionOutput{"s2", {'b'}}));
  EXPECT_TRUE(tx.send(CoreEvent::SessionStatus::exited("s1", 0)));
  EXPECT_TRUE(tx.send(CoreEvent::SessionError{"s2", "e"}));
  // `plain` is subscribed at this point but does not count, because it has no part in session
  // events.
  EXPECT_FALSE(tx.send(CoreEvent::SessionOutput{"s3", {'c'}}));  // nobody receives s3
  EXPECT_TRUE(tx.send(CoreEvent::McpServerStopped{"srv"}));

  // This takes the output out of the s1 lane, which is why only the status, tag 1, is left in it
  // below.
  auto first = quorvel::test::run_async(s1.lane().recv());
  const CoreEvent* out = event_of(first);
  ASSERT_TRUE(out != nullptr && out->get_if<CoreEvent::SessionOutput>());
  EXPECT_EQ(out->get_if<CoreEvent::SessionOutput>()->data.data(), buffer);
  const auto one = session_tags(s1);
  EXPECT_EQ(one.lane, (std::vector<std::string>{"1:s1"}));
  EXPECT_EQ(one.broadcast, (std::vector<std::string>{"17:-"}));
  const auto two = session_tags(s2);
  EXPECT_EQ(two.lane, (std::vector<std::string>{"0:s2", "2:s2"}));
  EXPECT_EQ(two.broadcast, (std::vector<std::string>{"17:-"}));
  auto only = plain.try_recv();
  ASSERT_TRUE(only && event_of(*only));
  EXPECT_EQ(event_of(*only)->tag(), CoreEvent::McpServerStopped::tag);
  EXPECT_FALSE(plain.try_recv().has_value());
}

awaitable<void> lane_bound() {
  using namespace std::chrono_literals;
  // The second argument bounds a lane's queued output to 1000 bytes. Chunks of 600 then give 600
  // queued (room), 1200 (no room), and after one read 600 again, still above the half mark of 500.
  EventBus bus(EventBus::kCapacity, 1000);
  auto rx = bus.subscribe_session("s1");
  auto lane = bus.sender().lane("s1");
  auto chunk = [] { return CoreEvent::SessionOutput{"s1", std::vector<std::uint8_t>(600, 'x')}; };
  EXPECT_TRUE(lane.has_room());
  EXPECT_TRUE(lane.send(chunk()));
  EXPECT_TRUE(lane.has_room());
  // The bound is a signal and not a refusal: a send made while there is room goes through whole,
  // even when it takes the queue from 600 to 1200 bytes.
  EXPECT_TRUE(lane.send(chunk()));
  EXPECT_FALSE(lane.has_room());
  EXPECT_EQ(lane.queued_bytes(), 1200u);
  // A status never waits, and does not count against the output.
  EXPECT_TRUE(lane.send(CoreEvent::SessionStatus{"s1", SessionState::Running}));
  EXPECT_EQ(lane.queued_bytes(), 1200u);

  auto ex = co_await boost::asio::this_coro::executor;
  auto woken = std::make_shared<bool>(false);
  // The wait runs beside this coroutine and only sets a flag when it ends, so the flag can be
  // checked between reads. The flag is shared because the completion handler holds it too.
  boost::asio::co_spawn(ex, lane.wait_room(), [woken](std::exception_ptr) { *woken = true; });
  // Gives the spawned wait time to start and reach its sleep; checked at once, the flag would be
  // false whatever the lane did.
  co_await quorvel::core::util::sleep_for(20ms);
  EXPECT_FALSE(*woken);
  (void)co_await rx.recv();  // 600 left: above half the bound, still asleep
  co_await quorvel::core::util::sleep_for(20ms);
  EXPECT_FALSE(*woken);
  (void)co_await rx.recv();
  // The second read takes the queue from 600 to 0 bytes, below half the bound, and that wakes the
  // writer.
  co_await quorvel::core::util::sleep_for(20ms);
  EXPECT_TRUE(*woken);
  EXPECT_TRUE(lane.has_room());

  // A receiver that goes holds nobody back, and what it had not read is freed.
  EXPECT_TRUE(lane.send(chunk()));
  EXPECT_TRUE(lane.send(chunk()));
  EXPECT_FALSE(lane.has_room());
  *woken = false;
  boost::asio::co_spawn(ex, lane.wait_room(), [woken](std::exception_ptr) { *woken = true; });
  co_await quorvel::core::util::sleep_for(20ms);
  EXPECT_FALSE(*woken);
  { SessionEvents gone = std::move(rx); }
  // The inner scope has just destroyed the receiver. The waiting writer wakes and finds room
  // although nobody will read again; it learns that from send, which now returns false.
  co_await quorvel::core::util::sleep_for(20ms);
  EXPECT_TRUE(*woken);
  EXPECT_TRUE(lane.has_room());
  EXPECT_EQ(lane.queued_bytes(), 0u);
  EXPECT_FALSE(lane.send(chunk()));
}

TEST(EventBus, ALaneHoldsItsBoundOfOutputAndWakesItsWriterAtHalf) { quorvel::test::run_async(lane_bound()); }

TEST(EventBus, ASecondSessionReceiverTakesTheLaneOver) {
  EventBus bus;
  auto first = bus.subscribe_session("s1");
  EXPECT_TRUE(bus.publish(CoreEvent::SessionStatus{"s1", SessionState::Running}));
  auto second = bus.subscribe_session("s1");
  EXPECT_TRUE(bus.publish(CoreEvent::SessionStatus{"s1", SessionState::Closed}));
  // The earlier Running status was still unread, but the first receiver no longer gets it: its
  // lane reports the end at once. This Closed is the receive result, unlike SessionState::Closed,
  // which is the content of an event.
  auto old = first.lane().try_recv();
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(std::holds_alternative<Closed>(*old));
  // The new receiver starts with what is published after it subscribed; the Running status is not
  // passed on to it.
  auto now = second.lane().try_recv();
  ASSERT_TRUE(now && event_of(*now));
  EXPECT_EQ(event_of(*now)->get_if<CoreEvent::SessionStatus>()->state, SessionState::Closed);
}

// Pins the number of each event kind, so a reordering or insertion that shifts one fails here. A
// new kind needs a row of its own and a higher count below.
TEST(EventBus, TagsAreFixed) {
  const std::vector<std::pair<CoreEvent, std::size_t>> table = {
      {CoreEvent::SessionOutput{"s", {1, 2}}, 0},
      {CoreEvent::SessionStatus{"s", SessionState::Running}, 1},
      {CoreEvent::SessionError{"s", "연결 끊김"}, 2},
      {CoreEvent::TransferProgress{"t", "s", 10, 20, 50.0}, 3},
      {CoreEvent::TransferCompleted{"t", "s", "/tmp/a", "a"}, 4},
      {CoreEvent::TransferFailed{"t", "s", "e"}, 5},
      {CoreEvent::ForwardCreated{"f", "s", 8080, "localhost", 3000, "http://localhost:8080"}, 6},
      {CoreEvent::ForwardError{"f", "s", "e"}, 7},
      {CoreEvent::ForwardClosed{"f", "s"}, 8},
      {CoreEvent::AgentApprovalRequired{"r", "s", "tools/call", nlohmann::json{{"name", "x"}}}, 9},
      {CoreEvent::AgentCompleted{"r", "s", "tools/call", std::nullopt}, 10},
      {CoreEvent::AgentDenied{"r", "s", "tools/call"}, 11},
      {CoreEvent::AgentFailed{"r", "s", "tools/call", "e"}, 12},
      {CoreEvent::PortDetected{"s", "localhost", 5173, "http", std::string("Vite")}, 13},
      {CoreEvent::DownloadCompleted{"t", "s", "/tmp/b", "b"}, 14},
      {CoreEvent::DownloadFailed{"t", "s", "e"}, 15},
      {CoreEvent::McpServerStarted{"srv", "Server", 3}, 16},
      {CoreEvent::McpServerStopped{"srv"}, 17},
      {CoreEvent::McpServerError{"srv", "e"}, 18},
      {CoreEvent::McpToolCalled{"srv", "tool", std::string("s")}, 19},
      {CoreEvent::McpToolResult{"srv", "tool", true, std::nullopt}, 20},
  };
  ASSERT_EQ(table.size(), 21u);
  for (const auto& [ev, tag] : table) EXPECT_EQ(ev.tag(), tag);
  // The constant on the type must agree with what tag() returns for an event of that type.
  EXPECT_EQ(CoreEvent::ForwardCreated::tag, 6u);
  EXPECT_EQ(CoreEvent::McpToolResult::tag, 20u);
}

namespace {

// Sequence numbers have to stay below 65536, since the receiver's log keeps them in 16 bits.
constexpr int kProducers = 8, kPerProducer = 10'000, kReceivers = 4;
// Each receiver lets producers run at most this far ahead of it: below the capacity,
// so no receiver ever lags and none may miss an event.
constexpr std::ptrdiff_t kWindow = 200;

// Each log is written by one coroutine and read only after the io threads are joined, so it needs
// no lock.
struct ReceiverLog {
  std::vector<std::uint32_t> order;
  bool lagged = false;
  bool closed = false;
};

// Logs events until the bus closes. The three pointers are borrowed and must outlive the
// coroutine.
awaitable<void> receive_all(EventReceiver* rx, std::counting_semaphore<>* credit, ReceiverLog* log) {
  for (;;) {
    auto r = co_await rx->recv();
    if (const CoreEvent* ev = event_of(r)) {
      const auto& p = *ev->get_if<CoreEvent::TransferProgress>();
      // Packs producer and sequence into one number: producer 3, event 5 gives 3*65536+5 = 196613.
      log->order.push_back(static_cast<std::uint32_t>(p.total_bytes << 16 | p.bytes_sent));
      // Returns one credit per event received, which lets the producers send one more.
      credit->release();
    } else if (std::holds_alternative<Lagged>(r)) {
      log->lagged = true;
    } else {
      log->closed = true;
      co_return;
    }
  }
}

}  // namespace

// A producer takes one credit from every receiver before it sends, so no receiver has more than
// 200 events unread, below the 256 the bus holds. With lag ruled out, any gap in a log is a real
// loss.
TEST(EventBus, EightProducersFourReceiversLoseNothingBelowCapacity) {
  auto bus = std::make_unique<EventBus>();
  std::vector<EventReceiver> rxs;
  // A semaphore can be neither copied nor moved, so the vector holds pointers to them.
  std::vector<std::unique_ptr<std::counting_semaphore<>>> credits;
  std::vector<ReceiverLog> logs(kReceivers);
  for (int r = 0; r < kReceivers; ++r) {
    // All receivers subscribe before the first producer starts, or they would miss its early
    // events. The vector must also stop growing before the coroutines take addresses into it.
    rxs.push_back(bus->subscribe());
    credits.push_back(std::make_unique<std::counting_semaphore<>>(kWindow));
  }

  boost::asio::io_context ctx;
  std::atomic<int> finished{0};
  for (int r = 0; r < kReceivers; ++r) {
    boost::asio::co_spawn(ctx, receive_all(&rxs[r], credits[r].get(), &logs[r]),
                          [&finished](std::exception_ptr) { finished.fetch_add(1); });
  }
  std::vector<std::thread> io;
  // The coroutines are spawned before these threads start; with no work pending, run() would
  // return immediately.
  for (int t = 0; t < 4; ++t) io.emplace_back([&ctx] { ctx.run(); });

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer has its own sender, which is gone once its thread has ended.
    producers.emplace_back([tx = bus->sender(), p, &credits] {
      for (int i = 0; i < kPerProducer; ++i) {
        for (auto& c : credits) c->acquire();
        // total_bytes carries the producer, bytes_sent the sequence number.
        tx.send(CoreEvent::TransferProgress{"t", "s", static_cast<std::uint64_t>(i),
                                            static_cast<std::uint64_t>(p), 0.0});
      }
    });
  }
  // The order matters: producers end first, then the bus goes, then the io threads are joined.
  // Joining those before the reset would wait forever, because the receivers end only on Closed.
  for (auto& t : producers) t.join();
  bus.reset();  // the last sender: receivers drain, then see Closed
  for (auto& t : io) t.join();
  ASSERT_EQ(finished.load(), kReceivers);

  for (int r = 0; r < kReceivers; ++r) {
    const auto& log = logs[r];
    EXPECT_FALSE(log.lagged) << r;
    EXPECT_TRUE(log.closed) << r;
    ASSERT_EQ(log.order.size(), static_cast<std::size_t>(kProducers * kPerProducer)) << r;
    // Holds the sequence number expected next from each producer. Together with the total of
    // 80000, a run without gaps from 0 shows that nothing was lost, repeated or reordered.
    std::vector<std::uint32_t> next(kProducers, 0);
    for (std::uint32_t v : log.order) {
      std::uint32_t p = v >> 16, i = v & 0xffff;
      ASSERT_EQ(i, next[p]) << "receiver " << r << " producer " << p;
      next[p] = i + 1;
    }
    // Every receiver sees the one publication order.
    EXPECT_EQ(log.order, logs[0].order) << r;
  }
}

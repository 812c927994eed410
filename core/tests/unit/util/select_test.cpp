#include "util/select.hpp"
#include "util/timeout.hpp"

#include "support/async_run.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using boost::asio::awaitable;
using namespace quorvel::core::util;

namespace {

struct Forwarded {
  int conn;
};

awaitable<void> send_ints(Sender<int> tx, int base, int count) {
  for (int i = 0; i < count; ++i) {
    auto r = co_await tx.send(base + i);
    if (!r) co_return;
  }
}

awaitable<void> send_conns(Sender<Forwarded> tx, int count) {
  for (int i = 0; i < count; ++i) {
    Forwarded f{i};
    auto r = co_await tx.send(f);
    if (!r) co_return;
  }
}

awaitable<void> send_output(Broadcast<std::string> tx, int count) {
  for (int i = 0; i < count; ++i) {
    tx.send(std::to_string(i));
    if (i % 64 == 0) co_await sleep_for(0ms);
  }
}

struct Tally {
  std::int64_t int_sum = 0;
  int ints = 0;
  int conns = 0;
  int next_conn = 0;
  int outputs = 0;
  int next_output = 0;
  bool lagged = false;
  int timeouts = 0;
};

// Selects until every branch has closed; each select is given a tiny time limit, so
// many are cancelled mid-wait, and none of those may swallow a value.
awaitable<Tally> drain(Receiver<int>* ints, Receiver<Forwarded>* conns, BroadcastReceiver<std::string>* out) {
  Tally t;
  Receiver<int>* a = ints;
  Receiver<Forwarded>* b = conns;
  BroadcastReceiver<std::string>* c = out;
  while (a || b || c) {
    auto one = select(a, b, c);
    auto r = co_await with_timeout(200us, std::move(one));
    if (!r) {
      ++t.timeouts;
      continue;
    }
    switch (r->index()) {
      case 0:
        if (auto& v = std::get<0>(*r)) {
          t.int_sum += *v;
          ++t.ints;
        } else {
          a = nullptr;
        }
        break;
      case 1:
        if (auto& v = std::get<1>(*r)) {
          EXPECT_EQ(v->conn, t.next_conn);
          t.next_conn = v->conn + 1;
          ++t.conns;
        } else {
          b = nullptr;
        }
        break;
      case 2: {
        auto& res = std::get<2>(*r);
        if (auto* s = std::get_if<std::shared_ptr<const std::string>>(&res)) {
          EXPECT_EQ(**s, std::to_string(t.next_output));
          ++t.next_output;
          ++t.outputs;
        } else if (std::holds_alternative<Lagged>(res)) {
          t.lagged = true;
        } else {
          c = nullptr;
        }
        break;
      }
    }
  }
  co_return t;
}

}  // namespace

// Producers of three value types on four threads; the selecting task counts every value.
TEST(Select, ConcurrentProducersLoseNothing) {
  constexpr int int_producers = 3, per = 3000, conns = 3000, outputs = 3000;
  boost::asio::thread_pool pool(4);
  boost::asio::io_context ctx;
  auto [itx, irx] = make_channel<int>(ctx.get_executor(), 4);
  auto [ctx_tx, crx] = make_channel<Forwarded>(ctx.get_executor(), 4);
  Broadcast<std::string> otx(outputs);  // large enough that the reader never lags
  auto orx = otx.subscribe();
  for (int p = 0; p < int_producers; ++p)
    boost::asio::co_spawn(pool, send_ints(itx, p * per, per), boost::asio::detached);
  boost::asio::co_spawn(pool, send_conns(std::move(ctx_tx), conns), boost::asio::detached);
  boost::asio::co_spawn(pool, send_output(std::move(otx), outputs), boost::asio::detached);
  itx = Sender<int>();

  // The limit only guards against a hang: every select here is cut after 200 µs, so on a
  // crowded machine the producers' turns, not the selects, set the pace.
  Tally t = quorvel::test::run_async(ctx, drain(&irx, &crx, &orx), 1, std::chrono::seconds(120));
  pool.join();
  constexpr std::int64_t n = int_producers * per;
  EXPECT_EQ(t.ints, n);
  EXPECT_EQ(t.int_sum, n * (n - 1) / 2);
  EXPECT_EQ(t.conns, conns);
  EXPECT_EQ(t.outputs, outputs);
  EXPECT_FALSE(t.lagged);
}

namespace {

awaitable<std::vector<int>> pick_counts(int rounds) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [atx, arx] = make_channel<int>(ex, 1);
  auto [btx, brx] = make_channel<std::string>(ex, 1);
  std::vector<int> picks(2, 0);
  for (int i = 0; i < rounds; ++i) {
    // Both branches ready every round: the start branch decides.
    if (atx.try_send(1)) {
    }
    if (btx.try_send(std::string("b"))) {
    }
    auto r = co_await select(arx, brx);
    ++picks[r.index()];
  }
  co_return picks;
}

awaitable<void> closure_and_disabled_branches() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [atx, arx] = make_channel<int>(ex, 2);
  auto [btx, brx] = make_channel<int>(ex, 2);
  EXPECT_TRUE(atx.try_send(5));
  atx = Sender<int>();
  // The value sent before the close comes first, then the closure.
  auto r1 = co_await select(arx, static_cast<Receiver<int>*>(nullptr));
  CO_ASSERT_TRUE(r1.index() == 0 && std::get<0>(r1).has_value());
  EXPECT_EQ(*std::get<0>(r1), 5);
  auto r2 = co_await select(&arx, &brx);  // b is open and empty: a's closure fires
  EXPECT_EQ(r2.index(), 0u);
  EXPECT_FALSE(std::get<0>(r2).has_value());

  // With a disabled, b's later value is what a waiting select returns.
  boost::asio::co_spawn(ex, send_ints(btx, 70, 1), boost::asio::detached);
  auto r3 = co_await select(static_cast<Receiver<int>*>(nullptr), &brx);
  CO_ASSERT_TRUE(r3.index() == 1 && std::get<1>(r3).has_value());
  EXPECT_EQ(*std::get<1>(r3), 70);

  bool threw = false;
  try {
    co_await select(static_cast<Receiver<int>*>(nullptr));
  } catch (const std::invalid_argument&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
}

awaitable<void> cancelled_select_keeps_later_value() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = make_channel<int>(ex, 2);
  Broadcast<int> btx(4);
  auto brx = btx.subscribe();
  auto waiting = select(rx, brx);
  auto r = co_await with_timeout(5ms, std::move(waiting));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(tx.try_send(11));
  EXPECT_TRUE(btx.send(12));
  auto v = rx.try_recv();
  CO_ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 11);
  auto b = brx.try_recv();
  CO_ASSERT_TRUE(b.has_value());
  EXPECT_EQ(**std::get_if<std::shared_ptr<const int>>(&*b), 12);
}

}  // namespace

TEST(Select, StartsAtARandomBranch) {
  auto picks = quorvel::test::run_async(pick_counts(400));
  EXPECT_GT(picks[0], 100);
  EXPECT_GT(picks[1], 100);
}

TEST(Select, ReportsClosureAndSkipsDisabledBranches) { quorvel::test::run_async(closure_and_disabled_branches()); }
TEST(Select, CancelledSelectConsumesNothing) { quorvel::test::run_async(cancelled_select_keeps_later_value()); }

namespace {

// A branch that is woken from another thread while the select registers on it, and
// then lingers, so that a task resumed by that wake-up runs ahead of the registration.
struct WokenWhileWatched {
  using select_result = int;
  std::atomic<bool> ready{false};
  std::optional<int> try_recv() { return ready.load() ? std::optional<int>(7) : std::nullopt; }
  bool detail_watch(const detail::WaitNodePtr& node) {
    ready = true;
    std::thread([node] {
      if (node->claim()) node->complete({});
    }).join();
    std::this_thread::sleep_for(2ms);
    return false;
  }
};

// The select returns only once it has registered on every branch: until then the
// round's receivers (and the select's own frame) must stay.
awaitable<int> rounds_woken_during_registration(int rounds) {
  auto ex = co_await boost::asio::this_coro::executor;
  int got = 0;
  for (int i = 0; i < rounds; ++i) {
    auto first = std::make_unique<WokenWhileWatched>();
    auto [tx1, rx1] = make_channel<int>(ex, 1);
    auto [tx2, rx2] = make_channel<int>(ex, 1);
    auto later1 = std::make_unique<Receiver<int>>(std::move(rx1));
    auto later2 = std::make_unique<Receiver<int>>(std::move(rx2));
    auto r = co_await select(first.get(), later1.get(), later2.get());
    if (r.index() == 0 && std::get<0>(r) == 7) ++got;
  }
  co_return got;
}

}  // namespace

TEST(Select, AWakeUpDuringRegistrationWaitsForItsEnd) {
  constexpr int rounds = 20;
  boost::asio::io_context ctx;
  EXPECT_EQ(quorvel::test::run_async(ctx, rounds_woken_during_registration(rounds), 4), rounds);
}

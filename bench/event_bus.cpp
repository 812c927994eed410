// The event bus's broadcast ring: 4 KiB payloads to 4 subscribers, against a plain
// per-subscriber queue (std::mutex + std::deque, each payload copied into every queue), in
// one run. (Terminal output itself travels on its session's own lane, not broadcast; the
// ring's payloads here are output-sized to show what sharing one value saves.) Each iteration publishes a batch from one thread while 4 subscriber threads
// drain it. Prints "ratio" = queue time / bus time (target >= 0.5).
#include "bench_support.hpp"
#include "events/event_bus.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using quorvel::core::events::CoreEvent;
using quorvel::core::events::EventBus;
using quorvel::core::events::EventReceiver;

namespace {

constexpr int kSubscribers = 4;
constexpr int kBatch = 4096;
constexpr std::size_t kChunk = 4096;
// The publisher stays below the bus capacity ahead of the slowest subscriber, as a
// session whose forwarders keep up does; the queue is paced the same way.
constexpr int kWindow = 192;

std::vector<std::uint8_t> chunk() { return std::vector<std::uint8_t>(kChunk, 'x'); }

// --- the bus: subscribers are coroutines, one io_context thread each ---

struct BusSide {
  std::atomic<std::int64_t> read[kSubscribers] = {};
  std::atomic<std::int64_t> bytes{0};
};

boost::asio::awaitable<void> subscriber(EventReceiver rx, BusSide* side, int idx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (auto* ev = std::get_if<std::shared_ptr<const CoreEvent>>(&r)) {
      side->bytes.fetch_add(static_cast<std::int64_t>((*ev)->get_if<CoreEvent::SessionOutput>()->data.size()),
                            std::memory_order_relaxed);
      side->read[idx].fetch_add(1, std::memory_order_release);
    } else if (std::holds_alternative<quorvel::core::util::Closed>(r)) {
      co_return;
    }
  }
}

std::int64_t slowest(const std::atomic<std::int64_t>* read) {
  std::int64_t m = read[0].load(std::memory_order_acquire);
  for (int i = 1; i < kSubscribers; ++i) m = std::min(m, read[i].load(std::memory_order_acquire));
  return m;
}

void BM_EventBus(benchmark::State& state) {
  auto bus = std::make_unique<quorvel::core::util::BroadcastSender<CoreEvent>>(EventBus::kCapacity);
  BusSide side;
  std::vector<std::unique_ptr<boost::asio::io_context>> ctxs;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSubscribers; ++i) {
    ctxs.push_back(std::make_unique<boost::asio::io_context>());
    boost::asio::co_spawn(*ctxs.back(), subscriber(bus->subscribe(), &side, i), boost::asio::detached);
  }
  for (auto& c : ctxs) threads.emplace_back([ctx = c.get()] { ctx->run(); });
  auto tx = *bus;
  const auto data = chunk();
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      while (sent - slowest(side.read) >= kWindow) std::this_thread::yield();
      tx.send(CoreEvent::SessionOutput{"session", data});
      ++sent;
    }
    while (slowest(side.read) < sent) std::this_thread::yield();
  }
  tx = {};
  bus.reset();
  for (auto& t : threads) t.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * kChunk);
}

// --- the anchor: one mutex + deque per subscriber, a copy of the chunk in each ---

struct Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<CoreEvent> items;
  bool closed = false;
};

void BM_MutexDequeQueues(benchmark::State& state) {
  std::vector<std::unique_ptr<Queue>> queues;
  std::atomic<std::int64_t> read[kSubscribers] = {};
  std::atomic<std::int64_t> bytes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSubscribers; ++i) queues.push_back(std::make_unique<Queue>());
  for (int i = 0; i < kSubscribers; ++i) {
    threads.emplace_back([q = queues[i].get(), &r = read[i], &bytes] {
      for (;;) {
        std::unique_lock lk(q->m);
        q->cv.wait(lk, [q] { return !q->items.empty() || q->closed; });
        if (q->items.empty()) return;
        CoreEvent ev = std::move(q->items.front());
        q->items.pop_front();
        lk.unlock();
        bytes.fetch_add(static_cast<std::int64_t>(ev.get_if<CoreEvent::SessionOutput>()->data.size()),
                        std::memory_order_relaxed);
        r.fetch_add(1, std::memory_order_release);
      }
    });
  }
  const auto data = chunk();
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      while (sent - slowest(read) >= kWindow) std::this_thread::yield();
      for (auto& q : queues) {
        {
          std::lock_guard lk(q->m);
          q->items.push_back(CoreEvent::SessionOutput{"session", data});
        }
        q->cv.notify_one();
      }
      ++sent;
    }
    while (slowest(read) < sent) std::this_thread::yield();
  }
  for (auto& q : queues) {
    {
      std::lock_guard lk(q->m);
      q->closed = true;
    }
    q->cv.notify_one();
  }
  for (auto& t : threads) t.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * kChunk);
}

BENCHMARK(BM_EventBus)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_MutexDequeQueues)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quorvel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto bus = reporter.time("BM_EventBus");
  auto queue = reporter.time("BM_MutexDequeQueues");
  if (bus && queue && *bus > 0) {
    std::printf("ratio (mutex+deque time / event bus time, target >= 0.5): %.2f\n", *queue / *bus);
  }
  benchmark::Shutdown();
  return 0;
}

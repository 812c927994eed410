#pragma once
// The relay's time per request and stage, for the benchmark.
//
// Thread-safety: the sums and histograms are atomics, added to from any thread.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvel::core::mcp::relay {

// Where the relay's own time per request goes, summed over the requests it answers while
// `on`: reading (head, body, JSON), the gate (front checks, tool lookup, policy), the
// audit records, the dispatch (the server's call) and writing the answer. A relay given
// none (every one but the benchmark's) pays one pointer test per stage; one given a
// switched-off sink a relaxed load more.
struct StageTimes {
  enum Stage : std::size_t { Read, Gate, Audit, Dispatch, Write, kStages };
  // Besides the sums, each request's time per stage as a histogram of 250 ns steps (the
  // last one holds the rest), so that a median is not moved by a preempted thread. A
  // request's share is what the sums grew by while it ran: exact while requests do not
  // overlap, as in the benchmark's timed calls.
  static constexpr std::size_t kSteps = 512;
  static constexpr std::uint64_t kStepNs = 250;
  using Sums = std::array<std::uint64_t, kStages>;
  std::atomic<bool> on{false};
  std::array<std::atomic<std::uint64_t>, kStages> ns{};
  std::array<std::array<std::atomic<std::uint32_t>, kSteps>, kStages> steps{};
  std::atomic<std::uint64_t> requests{0};

  Sums sums() const {
    Sums s{};
    for (std::size_t i = 0; i < kStages; ++i) s[i] = ns[i].load(std::memory_order_relaxed);
    return s;
  }
  // One request has been answered; `before`: the sums when it came in.
  void answered(const Sums& before) {
    const Sums now = sums();
    for (std::size_t i = 0; i < kStages; ++i) {
      const std::uint64_t step = std::min<std::uint64_t>((now[i] - before[i]) / kStepNs, kSteps - 1);
      steps[i][step].fetch_add(1, std::memory_order_relaxed);
    }
    requests.fetch_add(1, std::memory_order_relaxed);
  }
};

// Adds the time from its making to stop() (or its end) to one stage of `times`.
class StageClock {
 public:
  StageClock(StageTimes* times, StageTimes::Stage stage)
      : times_(times && times->on.load(std::memory_order_relaxed) ? times : nullptr), stage_(stage) {
    if (times_) start_ = std::chrono::steady_clock::now();
  }
  StageClock(const StageClock&) = delete;
  StageClock& operator=(const StageClock&) = delete;
  ~StageClock() { stop(); }
  void stop() {
    if (!times_) return;
    const auto d = std::chrono::steady_clock::now() - start_;
    times_->ns[stage_].fetch_add(static_cast<std::uint64_t>(std::chrono::nanoseconds(d).count()),
                                 std::memory_order_relaxed);
    times_ = nullptr;
  }

 private:
  StageTimes* times_;
  StageTimes::Stage stage_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quorvel::core::mcp::relay

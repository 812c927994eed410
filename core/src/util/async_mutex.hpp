#pragma once
// A FIFO mutex for coroutines, holdable across co_await.
//
//   auto guard = co_await mutex.lock();      // AsyncMutex::Guard, unlocks when destroyed
//   if (auto g = mutex.try_lock()) { ... }   // never waits
//
// lock() on a free mutex takes it at once, with no hop through the executor; callers on
// hot paths need no try_lock() of their own first.
//
// Waiters get the lock strictly in the order they called lock(): an unlock hands the lock
// straight to the oldest waiter, and try_lock never overtakes a queued waiter. A waiter
// that is cancelled (time limit, select, `||`) leaves the queue without the lock and
// throws boost::system::system_error(operation_aborted); the next waiter is served.
//
// Thread-safety: lock, try_lock and Guard destruction may be called from any thread or
// strand, concurrently. A woken waiter resumes on its own executor. The mutex must
// outlive every Guard and every pending lock(). Not recursive: locking twice from one
// task deadlocks that task.
#include "util/async_wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <optional>

namespace quorvel::core::util {

class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; a no-op on an empty or already released guard.
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }
    bool owns_lock() const noexcept { return m_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

  bool is_locked() const;
  // Tasks queued in lock() (cancelled ones not counted).
  std::size_t waiters() const;

 private:
  void release();

  mutable std::mutex m_;
  bool locked_ = false;
  detail::WaitList queue_;
};

}  // namespace quorvel::core::util

#pragma once
// A value behind one asynchronous FIFO mutex: the value is reached only through the guard
// that lock() yields, so no path touches it unlocked.
//
//   auto op = locked.lock();
//   auto reg = co_await std::move(op);   // Locked<T>::Guard
//   reg->is_server_running("x");
//   reg.unlock();                        // or let it go out of scope
//
// Thread-safety: lock() and try_lock() from any thread or strand, concurrently; the
// Locked must outlive every guard and pending lock() (keep it in a shared_ptr).
#include "util/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace quorvel::core::util {

template <class T>
class Locked {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    explicit operator bool() const noexcept { return guard_.owns_lock(); }
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class Locked;
    Guard(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncMutex::Guard guard_;
    T* value_ = nullptr;
  };

  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  boost::asio::awaitable<Guard> lock() {
    auto op = mutex_.lock();
    auto guard = co_await std::move(op);
    co_return Guard(std::move(guard), &value_);
  }

  std::optional<Guard> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Guard(std::move(*guard), &value_);
  }

  bool is_locked() const { return mutex_.is_locked(); }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace quorvel::core::util

#pragma once
// A bounded multi-producer, single-consumer channel for coroutines.
//
//   auto [tx, rx] = make_channel<Command>(executor, 64);
//   Expected<void> sent = co_await tx.send(std::move(cmd));   // waits while full
//   std::optional<Command> c = co_await rx.recv();            // nullopt: closed and drained
//
// Sender<T> is copyable; when the last copy is dropped the channel closes, and the
// receiver still gets every value sent before that, then nullopt. A send fails with
// exactly "channel closed" once the receiver is gone or closed the channel (rx.close());
// a sender waiting for room is woken with that error too. try_send/try_recv never wait;
// a failed try_send leaves its argument untouched, so nothing is lost.
//
// Thread-safety: senders (each copy) and the receiver may be used from any thread or
// strand, concurrently; a waiting send or recv resumes on its caller's executor. One
// Sender object, like the Receiver, is used by one task at a time (copy it to share).
// Cancelling a waiting send or recv (time limit, select, `||`) throws
// system_error(operation_aborted) and consumes nothing.
#include "util/async_wait.hpp"
#include "util/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::core::util {

inline constexpr std::string_view kChannelClosed = "channel closed";

enum class TrySendError { full, closed };
enum class TryRecvError { empty, closed };

inline std::string_view to_string(TrySendError e) {
  return e == TrySendError::full ? "channel full" : kChannelClosed;
}

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(boost::asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}

  boost::asio::any_io_executor executor;
  const std::size_t capacity;
  std::mutex m;
  std::deque<T> items;
  std::size_t senders = 1;
  bool closed = false;  // no more sends: last sender gone, receiver gone or rx.close()
  WaitList readers;     // the receiver and select watchers: woken on a value or on close
  WaitList writers;     // senders waiting for room

  // Under m.
  void close_locked(Wakeups& wake) {
    closed = true;
    readers.wake_all(wake);
    writers.wake_all(wake);
  }
};

template <class T>
boost::asio::awaitable<Expected<void>> channel_send(std::shared_ptr<ChannelState<T>> st, T value) {
  for (;;) {
    {
      Wakeups wake;
      std::lock_guard lk(st->m);
      if (st->closed) co_return unexpected(std::string(kChannelClosed));
      if (st->items.size() < st->capacity) {
        st->items.push_back(std::move(value));
        st->readers.wake_all(wake);
        co_return Expected<void>{};
      }
    }
    auto enqueue = [s = st.get()](const WaitNodePtr& node) {
      std::lock_guard lk(s->m);
      if (s->closed || s->items.size() < s->capacity) return true;
      s->writers.push(node);
      return false;
    };
    co_await park(std::move(enqueue));
  }
}

template <class T>
boost::asio::awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> st) {
  for (;;) {
    {
      Wakeups wake;
      std::lock_guard lk(st->m);
      if (!st->items.empty()) {
        std::optional<T> v(std::move(st->items.front()));
        st->items.pop_front();
        st->writers.wake_one(wake);
        co_return v;
      }
      if (st->closed) co_return std::nullopt;
    }
    auto enqueue = [s = st.get()](const WaitNodePtr& node) {
      std::lock_guard lk(s->m);
      if (!s->items.empty() || s->closed) return true;
      s->readers.push(node);
      return false;
    };
    co_await park(std::move(enqueue));
  }
}

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;  // an empty sender: every send fails with "channel closed"
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Waits while the channel is full. Fails with "channel closed".
  boost::asio::awaitable<Expected<void>> send(T value) const {
    if (!st_) return closed_now();
    return detail::channel_send<T>(st_, std::move(value));
  }

  // Never waits. On failure `value` is left as it was.
  Expected<void, TrySendError> try_send(T&& value) const { return try_push(std::move(value)); }
  Expected<void, TrySendError> try_send(const T& value) const { return try_push(value); }

  // True once no send can succeed any more.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->closed;
  }
  explicit operator bool() const noexcept { return st_ != nullptr; }

 private:
  template <class>
  friend class Receiver;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(boost::asio::any_io_executor, std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  static boost::asio::awaitable<Expected<void>> closed_now() { co_return unexpected(std::string(kChannelClosed)); }

  template <class V>
  Expected<void, TrySendError> try_push(V&& value) const {
    if (!st_) return unexpected(TrySendError::closed);
    detail::Wakeups wake;
    std::lock_guard lk(st_->m);
    if (st_->closed) return unexpected(TrySendError::closed);
    if (st_->items.size() >= st_->capacity) return unexpected(TrySendError::full);
    st_->items.push_back(std::forward<V>(value));
    st_->readers.wake_all(wake);
    return {};
  }

  void drop() {
    if (!st_) return;
    detail::Wakeups wake;
    {
      std::lock_guard lk(st_->m);
      if (--st_->senders == 0 && !st_->closed) st_->close_locked(wake);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  using value_type = T;

  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value; nullopt once the channel is closed and every value was taken.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (!st_) return none_now();
    return detail::channel_recv<T>(st_);
  }

  Expected<T, TryRecvError> try_recv() {
    if (!st_) return unexpected(TryRecvError::closed);
    detail::Wakeups wake;
    std::lock_guard lk(st_->m);
    if (!st_->items.empty()) {
      Expected<T, TryRecvError> v(std::move(st_->items.front()));
      st_->items.pop_front();
      st_->writers.wake_one(wake);
      return v;
    }
    return unexpected(st_->closed ? TryRecvError::closed : TryRecvError::empty);
  }

  // Stops further sends; values already sent can still be received.
  void close() {
    if (!st_) return;
    detail::Wakeups wake;
    std::lock_guard lk(st_->m);
    if (!st_->closed) st_->close_locked(wake);
  }

  explicit operator bool() const noexcept { return st_ != nullptr; }

  // For select: registers `node` to be woken on a value or on close; true if ready now.
  bool detail_watch(const detail::WaitNodePtr& node) {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    if (!st_->items.empty() || st_->closed) return true;
    st_->readers.push(node);
    return false;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(boost::asio::any_io_executor, std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  static boost::asio::awaitable<std::optional<T>> none_now() { co_return std::nullopt; }

  void drop() {
    if (!st_) return;
    std::deque<T> orphans;  // destroyed outside the lock
    {
      detail::Wakeups wake;
      std::lock_guard lk(st_->m);
      if (!st_->closed) st_->close_locked(wake);
      orphans.swap(st_->items);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// `executor` is the channel's home executor (kept for users that need one); waiters
// always resume on their own executors. `capacity` must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(boost::asio::any_io_executor executor, std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto st = std::make_shared<detail::ChannelState<T>>(std::move(executor), capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace quorvel::core::util

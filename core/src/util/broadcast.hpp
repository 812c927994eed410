#pragma once
// A broadcast channel with a fixed ring of recent values and per-receiver lag reporting.
//
//   Broadcast<Event> tx(256);                 // no receiver yet
//   auto rx = tx.subscribe();                 // sees values sent from now on
//   tx.send(ev);                              // never waits; false (value dropped) without receivers
//   auto r = co_await rx.recv();              // shared_ptr<const Event>, Lagged{missed} or Closed
//   co_await tx.wait_room(64);                // until the slowest receiver is < 64 behind
//
// Every value is stored once, as a shared_ptr<const T>; all receivers share it. A send
// writes the next slot, overwriting the oldest value once the ring is full, so senders
// never wait on slow receivers. A receiver more than `capacity` values behind is told how
// many it missed (Lagged) and then continues with the oldest value still held. When the
// last sender is dropped, receivers read what remains and then get Closed.
//
// Flow control, for publishers that must not lose values: wait_room(limit) waits while
// the slowest receiver is `limit` or more values behind, and wakes once it is back to
// half of that (readers then do not wake the publisher for every value they take). It
// never waits without receivers (a send then drops), and a receiver that is dropped no
// longer holds anyone back. Keep `limit` well under the capacity: plain sends go on
// meanwhile and need the rest of the ring.
//
// Thread-safety: BroadcastSender is copyable and every copy may send from any thread
// concurrently. Each BroadcastReceiver is move-only and used by one task at a time;
// different receivers may run on different threads. A waiting recv or wait_room resumes
// on its caller's executor; cancelling it throws system_error(operation_aborted) and
// skips nothing. Any number of publishers may wait for room at once; the sender must
// outlive its wait.
#include "util/async_wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::core::util {

struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastResult = std::variant<std::shared_ptr<const T>, Lagged, Closed>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  struct Slot {
    std::shared_ptr<const T> value;
    std::size_t unread = 0;  // receivers that have not read it yet
  };

  explicit BroadcastState(std::size_t cap) : slots(cap) {}

  std::mutex m;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // sequence number of the next send
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  WaitList readers;
  // Publishers waiting for room, and how far behind the slowest receiver must fall
  // before they are woken (the lowest wish among them).
  WaitList writers;
  std::uint64_t wake_writers_at = 0;
  // No receiver's cursor is below this: every value before it has been read by all.
  std::uint64_t slowest = 0;

  std::uint64_t oldest_locked() const {
    const std::uint64_t cap = slots.size();
    return tail > cap ? tail - cap : 0;
  }

  // Under m. How many values the slowest receiver has still to read. A value's unread
  // count covers every receiver that has not read it, and receivers read in order, so
  // the first value still unread is where the slowest one stands.
  std::uint64_t behind_locked() {
    slowest = std::max(slowest, oldest_locked());
    while (slowest < tail && slots[slowest % slots.size()].unread == 0) ++slowest;
    return tail - slowest;
  }

  bool room_locked(std::uint64_t limit) { return receivers == 0 || closed || behind_locked() < limit; }

  // Under m, after a read or a receiver left.
  void wake_writers_locked(Wakeups& wake) {
    if (writers.empty()) return;
    if (receivers != 0 && behind_locked() > wake_writers_at) return;
    writers.wake_all(wake);
  }

  // Under m. Moves the receiver's cursor; nullopt when nothing is there yet. A value is
  // released from its slot once every receiver has read it.
  std::optional<BroadcastResult<T>> take_locked(std::uint64_t& next, Wakeups& wake) {
    const std::uint64_t oldest = oldest_locked();
    if (next < oldest) {
      Lagged l{oldest - next};
      next = oldest;
      return BroadcastResult<T>(l);
    }
    if (next < tail) {
      Slot& s = slots[next++ % slots.size()];
      if (--s.unread == 0) {
        wake_writers_locked(wake);
        return BroadcastResult<T>(std::move(s.value));
      }
      return BroadcastResult<T>(s.value);
    }
    if (closed) return BroadcastResult<T>(Closed{});
    return std::nullopt;
  }

  // Under m: a receiver at `next` leaves; the values it would still have read lose a reader.
  void leave_locked(std::uint64_t next, std::vector<std::shared_ptr<const T>>& released, Wakeups& wake) {
    --receivers;
    for (std::uint64_t seq = std::max(next, oldest_locked()); seq < tail; ++seq) {
      Slot& s = slots[seq % slots.size()];
      if (--s.unread == 0) released.push_back(std::move(s.value));
    }
    wake_writers_locked(wake);
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  using value_type = T;

  BroadcastReceiver() = default;  // an empty receiver: reports Closed
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  // The next value in send order, Lagged{missed} after falling behind, or Closed.
  // The receiver must stay alive (and unmoved) until the recv completes.
  boost::asio::awaitable<BroadcastResult<T>> recv() {
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      auto enqueue = [this](const detail::WaitNodePtr& node) { return detail_watch(node); };
      co_await detail::park(std::move(enqueue));
    }
  }

  // Never waits; nullopt when no value is there yet.
  std::optional<BroadcastResult<T>> try_recv() {
    if (!st_) return BroadcastResult<T>(Closed{});
    detail::Wakeups wake;
    std::lock_guard lk(st_->m);
    return st_->take_locked(next_, wake);
  }

  // For select: registers `node` to be woken on a send or on close; true if ready now.
  bool detail_watch(const detail::WaitNodePtr& node) {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    if (next_ < st_->tail || st_->closed) return true;
    st_->readers.push(node);
    return false;
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}

  void drop() {
    if (!st_) return;
    std::vector<std::shared_ptr<const T>> released;  // destroyed outside the lock
    {
      detail::Wakeups wake;
      std::lock_guard lk(st_->m);
      st_->leave_locked(next_, released, wake);
    }
    st_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;  // an empty sender: send() drops, subscribe() is Closed
  // A new channel holding the last `capacity` values, with no receiver.
  explicit BroadcastSender(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
    st_ = std::make_shared<detail::BroadcastState<T>>(capacity);
  }
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& o) {
    if (this != &o) *this = BroadcastSender(o);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~BroadcastSender() { drop(); }

  // Never waits. False, and the value is dropped, when no receiver exists.
  bool send(T value) const {
    if (!st_) return false;
    // Allocated outside the lock; this is the only allocation of a send.
    std::shared_ptr<const T> item = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> overwritten;  // released outside the lock
    detail::Wakeups wake;
    std::lock_guard lk(st_->m);
    if (st_->receivers == 0) return false;
    auto& slot = st_->slots[st_->tail % st_->slots.size()];
    overwritten = std::exchange(slot.value, std::move(item));
    slot.unread = st_->receivers;
    ++st_->tail;
    st_->readers.wake_all(wake);
    return true;
  }

  // True when a send now leaves the slowest receiver fewer than `limit` values behind,
  // or drops for want of receivers.
  bool has_room(std::size_t limit) const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->room_locked(limit);
  }

  // Waits until has_room(limit); see the flow control above. `limit` is at least 1.
  boost::asio::awaitable<void> wait_room(std::size_t limit) const {
    if (limit == 0) throw std::invalid_argument("broadcast room limit must be at least 1");
    while (!has_room(limit)) {
      auto enqueue = [this, limit](const detail::WaitNodePtr& node) {
        std::lock_guard lk(st_->m);
        if (st_->room_locked(limit)) return true;
        if (st_->writers.empty()) st_->wake_writers_at = std::numeric_limits<std::uint64_t>::max();
        st_->wake_writers_at = std::min<std::uint64_t>(st_->wake_writers_at, limit / 2);
        st_->writers.push(node);
        return false;
      };
      co_await detail::park(std::move(enqueue));
    }
  }

  BroadcastReceiver<T> subscribe() const {
    if (!st_) return BroadcastReceiver<T>();
    std::lock_guard lk(st_->m);
    ++st_->receivers;
    return BroadcastReceiver<T>(st_, st_->tail);
  }

  std::size_t receiver_count() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->receivers;
  }
  std::size_t capacity() const { return st_ ? st_->slots.size() : 0; }

 private:
  void drop() {
    if (!st_) return;
    {
      detail::Wakeups wake;
      std::lock_guard lk(st_->m);
      if (--st_->senders == 0) {
        st_->closed = true;
        st_->readers.wake_all(wake);
        st_->writers.wake_all(wake);
      }
    }
    st_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
using Broadcast = BroadcastSender<T>;

}  // namespace quorvel::core::util

#pragma once
// A one-shot reply slot.
//
//   auto [tx, rx] = make_oneshot<Reply>();
//   tx.send(reply);                          // false if the receiver is gone (value dropped)
//   Expected<Reply> r = co_await rx.wait();  // error "closed": the sender was dropped unsent
//
// Thread-safety: the sender and the receiver may be used from different threads or
// strands; each is move-only and used by one task at a time. The waiting task resumes on
// its own executor. Cancelling a wait throws system_error(operation_aborted); a value
// sent later can still be taken by waiting again.
#include "util/async_wait.hpp"
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::core::util {

inline constexpr std::string_view kOneshotClosed = "closed";

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  bool taken = false;
  WaitList waiters;
};

template <class T>
boost::asio::awaitable<Expected<T>> oneshot_wait(std::shared_ptr<OneshotState<T>> st) {
  for (;;) {
    {
      std::lock_guard lk(st->m);
      if (st->value) {
        Expected<T> v(std::move(*st->value));
        st->value.reset();
        st->taken = true;
        co_return v;
      }
      if (st->sender_done || st->taken) co_return unexpected(std::string(kOneshotClosed));
    }
    auto enqueue = [s = st.get()](const WaitNodePtr& node) {
      std::lock_guard lk(s->m);
      if (s->value || s->sender_done || s->taken) return true;
      s->waiters.push(node);
      return false;
    };
    co_await park(std::move(enqueue));
  }
}

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      finish();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(); }

  // Delivers the value; false (and the value is dropped) when the receiver is gone or
  // this sender was used already.
  bool send(T value) {
    if (!st_) return false;
    bool delivered = false;
    {
      detail::Wakeups wake;
      std::lock_guard lk(st_->m);
      if (!st_->sender_done && !st_->receiver_gone) {
        st_->value.emplace(std::move(value));
        delivered = true;
      }
      st_->sender_done = true;
      st_->waiters.wake_all(wake);
    }
    st_.reset();
    return delivered;
  }

  // True once the receiver is gone: the reply is no longer wanted.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  void finish() {
    if (!st_) return;
    {
      detail::Wakeups wake;
      std::lock_guard lk(st_->m);
      st_->sender_done = true;
      st_->waiters.wake_all(wake);
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value, once; "closed" when the sender was dropped unsent (or the value was taken).
  boost::asio::awaitable<Expected<T>> wait() {
    if (!st_) return closed_now();
    return detail::oneshot_wait<T>(st_);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  static boost::asio::awaitable<Expected<T>> closed_now() { co_return unexpected(std::string(kOneshotClosed)); }

  void drop() {
    if (!st_) return;
    std::optional<T> orphan;  // destroyed outside the lock
    {
      std::lock_guard lk(st_->m);
      st_->receiver_gone = true;
      orphan.swap(st_->value);
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace quorvel::core::util

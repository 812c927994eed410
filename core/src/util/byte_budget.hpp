#pragma once
// Bytes on their way to a consumer that says when it is done with them.
//
//   auto budget = std::make_shared<ByteBudget>(2 << 20);
//   co_await budget->wait_room();     // until fewer than the limit are out
//   auto held = budget->take(n);      // n more are out until `held` is dropped
//
// wait_room() waits while `limit` or more bytes are out, and wakes once they are down to
// half of that, so a consumer handing bytes back one piece at a time does not wake the
// producer for each. The last copy of a `held` token gives its bytes back, on whatever
// thread drops it.
//
// Thread-safety: every member may be called from any thread; one task waits at a time
// or several, each resumes on its own executor. It can be a branch of util::select.
#include "util/async_wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace quorvel::core::util {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}

  // A token that gives `n` bytes back when its last copy is dropped.
  std::shared_ptr<const void> take(std::size_t n) {
    {
      std::lock_guard lk(m_);
      out_ += n;
    }
    class Held {
     public:
      Held(std::shared_ptr<ByteBudget> budget, std::size_t n) : budget_(std::move(budget)), n_(n) {}
      Held(const Held&) = delete;
      Held& operator=(const Held&) = delete;
      ~Held() { budget_->give(n_); }

     private:
      std::shared_ptr<ByteBudget> budget_;
      std::size_t n_;
    };
    return std::make_shared<const Held>(shared_from_this(), n);
  }

  std::size_t out() const {
    std::lock_guard lk(m_);
    return out_;
  }
  bool has_room() const { return out() < limit_; }

  boost::asio::awaitable<void> wait_room() {
    while (!has_room()) {
      auto enqueue = [this](const detail::WaitNodePtr& node) { return detail_watch(node); };
      co_await detail::park(std::move(enqueue));
    }
  }

  // As a branch of select: ready once there is room.
  using select_result = std::monostate;
  std::optional<std::monostate> try_recv() const {
    if (has_room()) return std::monostate{};
    return std::nullopt;
  }
  bool detail_watch(const detail::WaitNodePtr& node) {
    std::lock_guard lk(m_);
    if (out_ < limit_) return true;
    waiters_.push(node);
    return false;
  }

 private:
  void give(std::size_t n) {
    detail::Wakeups wake;
    std::lock_guard lk(m_);
    out_ -= n;
    if (out_ <= limit_ / 2) waiters_.wake_all(wake);
  }

  mutable std::mutex m_;
  std::size_t out_ = 0;
  const std::size_t limit_;
  detail::WaitList waiters_;
};

}  // namespace quorvel::core::util

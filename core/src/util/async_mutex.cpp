#include "util/async_mutex.hpp"

namespace quorvel::core::util {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  // Queued under the lock, or granted at once if the holder left meanwhile. A granted
  // node owns the lock from the moment release() claims it.
  auto enqueue = [this](const detail::WaitNodePtr& node) {
    std::lock_guard lk(m_);
    if (!locked_) {
      locked_ = true;
      return true;
    }
    queue_.push(node);
    return false;
  };
  co_await detail::park(std::move(enqueue));
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  // Unlocked implies an empty queue: release() hands over to a waiter when there is one.
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::release() {
  detail::Wakeups wake;
  std::lock_guard lk(m_);
  if (!queue_.wake_one(wake)) locked_ = false;
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(m_);
  return locked_;
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lk(m_);
  return queue_.live();
}

}  // namespace quorvel::core::util

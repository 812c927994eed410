/*
 * Sets a flag once and wakes the coroutines parked on it.
 */
#include "portforward/stop_signal.hpp"

namespace quorvel::core::portforward {

void StopSignal::stop() {
  // Declared before the lock, so it is destroyed after the mutex is released.
  util::detail::Wakeups wake;
  std::lock_guard lock(m_);
  if (stopped_) return;
  stopped_ = true;
  waiters_.wake_all(wake);
}

bool StopSignal::stopped() const {
  std::lock_guard lock(m_);
  return stopped_;
}

boost::asio::awaitable<void> wait_stopped(std::shared_ptr<StopSignal> signal) {
  StopSignal* s = signal.get();
  co_await util::detail::park([s](const util::detail::WaitNodePtr& node) {
    // Check and push share one lock, so no stop can slip in between and be missed.
    std::lock_guard lock(s->m_);
    if (s->stopped_) return true;
    s->waiters_.push(node);
    return false;
  });
}

}  // namespace quorvel::core::portforward

#pragma once
// A one-way stop flag that tasks can wait on: a forward's listener and its proxies each
// race their work against wait_stopped() and end when the forward is stopped.
//
// Thread-safety: stop(), stopped() and wait_stopped() may be used from any thread.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

#include "util/async_wait.hpp"

namespace quorvel::core::portforward {

class StopSignal {
 public:
  // Idempotent; wakes every waiter.
  void stop();
  bool stopped() const;

 private:
  friend boost::asio::awaitable<void> wait_stopped(std::shared_ptr<StopSignal> signal);
  mutable std::mutex m_;
  bool stopped_ = false;
  util::detail::WaitList waiters_;
};

// Completes once the signal is stopped (at once if it already is). Cancellable: throws
// system_error(operation_aborted) when cancelled first.
boost::asio::awaitable<void> wait_stopped(std::shared_ptr<StopSignal> signal);

}  // namespace quorvel::core::portforward

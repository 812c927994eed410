#pragma once
// The stop signal of one transfer: the transfer registry sets it, the session actor
// carrying the transfer reads it between chunks. Thread-safe.
#include <atomic>
#include <memory>

namespace quorvel::core::transfer {

class CancelToken {
 public:
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

using CancelHandle = std::shared_ptr<CancelToken>;

}  // namespace quorvel::core::transfer

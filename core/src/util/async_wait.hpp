#pragma once
// The parking primitive under the async mutex, channels, one-shot, broadcast and select.
//
// A coroutine parks by creating a WaitNode and publishing it in its owner's WaitList;
// whoever first claims the node (a waker, or a cancellation) completes it, exactly once.
// Completion is always posted to the waiter's own executor, never run inline, so wakers
// may hold their locks while waking and the waiter resumes on its own thread or strand.
// A parked waiter counts as outstanding work on its executor, as a pending socket read does.
//
// Thread-safety: WaitNode::claim may race from any thread (it is atomic); a WaitList is
// guarded by its owner's mutex. Cancellation takes no owner lock: a cancelled node only
// marks itself claimed, and lists skip and prune claimed nodes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace quorvel::core::util::detail {

// A type-erased, move-only completion handler taking an error_code.
class WaitHandler {
 public:
  WaitHandler() = default;
  template <class H>
  explicit WaitHandler(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
  void operator()(boost::system::error_code ec) { std::exchange(impl_, nullptr)->invoke(ec); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void invoke(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct Impl final : Base {
    template <class U>
    explicit Impl(U&& u) : handler(std::forward<U>(u)) {}
    void invoke(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };
  std::unique_ptr<Base> impl_;
};

class WaitNode {
 public:
  // True for exactly one caller: that caller must then call complete().
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }

  // Set once, before the node is published.
  void arm(WaitHandler handler, boost::asio::any_io_executor executor) {
    handler_ = std::move(handler);
    executor_ = std::move(executor);
  }
  // Posts the waiter's resumption; only the claimer calls this. While the waiter is
  // still publishing its node (a select registers it on one branch after another) the
  // post waits for publish_done: a task resumed on another thread meanwhile would end
  // its select, and let its receivers go, under that registration.
  void complete(boost::system::error_code ec);
  void publish_done();

 private:
  static constexpr unsigned kPublishing = 1, kCompleted = 2;
  void post_resumption();

  std::atomic<bool> claimed_{false};
  std::atomic<unsigned> state_{kPublishing};
  boost::system::error_code ec_;
  WaitHandler handler_;
  boost::asio::any_io_executor executor_;
};

using WaitNodePtr = std::shared_ptr<WaitNode>;

// Nodes claimed under a lock and completed after it is released (declare before the lock).
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    for (auto& n : nodes_) n->complete({});
  }
  void add(WaitNodePtr n) { nodes_.push_back(std::move(n)); }

 private:
  boost::container::small_vector<WaitNodePtr, 4> nodes_;
};

// FIFO list of parked nodes; guarded by its owner's mutex.
class WaitList {
 public:
  void push(WaitNodePtr node);
  // Claims the oldest live node into `out`; false when none is left.
  bool wake_one(Wakeups& out);
  void wake_all(Wakeups& out);
  bool empty() const noexcept { return nodes_.empty(); }
  // Live (unclaimed) nodes; O(n), for tests and diagnostics.
  std::size_t live() const;

 private:
  std::deque<WaitNodePtr> nodes_;
  std::size_t prune_at_ = 16;
};

struct WaitCanceller {
  WaitNodePtr node;
  void operator()(boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (node->claim()) node->complete(boost::asio::error::operation_aborted);
  }
};

template <class Enqueue>
struct ParkInitiation {
  Enqueue enqueue;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto node = std::make_shared<WaitNode>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor ex = boost::asio::prefer(
        boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
    node->arm(WaitHandler(std::forward<Handler>(handler)), std::move(ex));
    // The canceller is in place before any waker can see the node, so the slot is
    // only ever touched from the waiter's own thread.
    if (slot.is_connected()) slot.template emplace<WaitCanceller>(WaitCanceller{node});
    if (enqueue(node) && node->claim()) node->complete({});
    node->publish_done();
  }
};

// Suspends the calling coroutine until its node is claimed. `enqueue(node)` runs once,
// inside the suspension, under no lock of ours: it takes the owner's lock, and either
// returns true (ready now, resume at once) or publishes the node and returns false.
// Throws boost::system::system_error(operation_aborted) when cancelled first.
template <class Enqueue>
boost::asio::awaitable<void> park(Enqueue enqueue) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      ParkInitiation<Enqueue>{std::move(enqueue)}, boost::asio::use_awaitable);
}

}  // namespace quorvel::core::util::detail

#pragma once
// What reaches a window's page, and in what order, apart from how it gets there: the
// main-thread queue everything passes through, and each window's outbox, which packs
// events into batches, keeps the page's answers in order with them and holds the
// output entries the page has not taken in yet. No toolkit here: the shell hands each
// outbox its page through PageLink (WebKit's user messages and script replies).
//
// Bounds (util/flow_limits.hpp): an outbox sends kBatchesInFlight batches of about
// kBatchBytes before the page answers one. Output waits upstream (its session's bytes in
// flight); everything else an outbox holds counts against kOutboxWaitingBytes, and past
// that the shell runs no more of its queue until the page has taken some in. The queue
// holds kMainQueueItems; past that, a post from another thread waits for the main
// thread. Nothing is dropped on the way.
//
// Thread-safety: MainQueue::post may be called from any thread, everything else on the
// main thread (the thread that made the queue).
#include "lib/events.hpp"
#include "util/flow_limits.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvel::app::shell {

// How one window's page is reached.
class PageLink {
 public:
  virtual ~PageLink() = default;
  // Hands the page one batch: the events as JSON text and, beside it, the bytes of its
  // output entries in order. The page's answer comes back as Outbox::answered(ticket).
  virtual void send_batch(std::string events, std::string bytes, std::uint64_t ticket) = 0;
  // Answers the page's invocation `reply_id` with the envelope text.
  virtual void send_reply(std::uint64_t reply_id, const std::string& envelope) = 0;
};

struct OutboxLimits {
  std::size_t batch_bytes = core::flow::kBatchBytes;
  int batches_in_flight = core::flow::kBatchesInFlight;
  std::size_t waiting_bytes = core::flow::kOutboxWaitingBytes;
};

// One window's events and answers on their way to its page.
class Outbox {
 public:
  explicit Outbox(PageLink& link, OutboxLimits limits = {}) : link_(link), limits_(limits) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void event(std::string_view name, std::string payload);
  // Terminal output: the bytes travel beside the payload, and `consumed` is held until
  // the page has taken them in.
  void output(std::string payload, OutputBytes bytes, std::shared_ptr<const void> consumed);
  // An answer goes in order: never ahead of an event queued before it. An answer the
  // page does not wait for in order (its binding's own reports) goes `aside`: at once,
  // and without ending the batch being built.
  void reply(std::uint64_t reply_id, std::string envelope, bool aside = false);
  // Sends what may go now.
  void deliver();
  // The page answered the batch sent with `ticket`; true when something waits to go.
  bool answered(std::uint64_t ticket);
  // The page took in the output entries named by {"seqs":[n,...]}.
  void consumed(const nlohmann::json& args);
  // A new document or a crashed page: nothing sent before is waited for any more. True
  // when something waits to go.
  bool page_gone();

  bool empty() const { return items_.empty(); }
  // Over its bound of waiting events and answers.
  bool full() const { return waiting_bytes_ > limits_.waiting_bytes; }
  std::size_t unconsumed() const { return unconsumed_.size(); }
  int batches_in_flight() const { return in_flight_; }

 private:
  struct Item {
    bool is_reply = false;
    bool aside = false;
    std::uint64_t reply_id = 0;
    std::string text;  // event name, or the reply envelope
    std::string payload;
    OutputBytes bytes;
    std::shared_ptr<const void> consumed;
  };
  std::size_t counted(const Item& item) const { return item.bytes ? 0 : item.text.size() + item.payload.size(); }

  PageLink& link_;
  OutboxLimits limits_;
  std::vector<Item> items_;
  std::size_t waiting_bytes_ = 0;
  int in_flight_ = 0;
  // Tells the answer to a batch sent to an earlier document from the current one's.
  std::uint64_t document_ = 0;
  // Output entries given to the page and not yet taken in, by their number.
  std::uint64_t next_output_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<const void>> unconsumed_;
};

// The main thread's FIFO: whatever was posted first runs first, on the thread that made
// the queue, with the target attached there (the shell).
template <class T>
class MainQueue {
 public:
  using Item = std::function<void(T&)>;
  // Arranges one drain() on the main thread; called without the queue's lock.
  using Schedule = std::function<void(const std::shared_ptr<MainQueue>&)>;

  MainQueue(Schedule schedule, std::size_t bound = core::flow::kMainQueueItems)
      : schedule_(std::move(schedule)), bound_(bound), owner_(std::this_thread::get_id()) {}

  void attach(T* target) {
    std::lock_guard lock(m_);
    target_ = target;
  }
  // The target is gone: what waits is dropped with it, and so is what comes later.
  void detach() {
    std::deque<Item> dropped;
    {
      std::lock_guard lock(m_);
      target_ = nullptr;
      dropped.swap(items_);
    }
    room_.notify_all();
  }
  T* target() const {
    std::lock_guard lock(m_);
    return target_;
  }

  // From another thread this waits while the queue is full; the main thread never waits
  // (it is the one that makes room).
  void post(const std::shared_ptr<MainQueue>& self, Item f) {
    {
      std::unique_lock lock(m_);
      if (std::this_thread::get_id() != owner_) {
        room_.wait(lock, [&] { return target_ == nullptr || items_.size() < bound_; });
      }
      if (target_ == nullptr) return;
      items_.push_back(std::move(f));
      if (scheduled_) return;
      scheduled_ = true;
    }
    schedule_(self);
  }

  // Runs what was posted before this drain began, in order, while `may_run` holds;
  // what it leaves waits for the next drain, ahead of later posts. The target, or null
  // once it is gone.
  T* drain(const std::function<bool(T&)>& may_run) {
    T* target;
    std::size_t count;
    {
      std::lock_guard lock(m_);
      scheduled_ = false;
      target = target_;
      count = items_.size();
    }
    for (; count > 0 && target != nullptr; --count) {
      Item f;
      {
        std::lock_guard lock(m_);
        if (target_ == nullptr || items_.empty()) return target_;
        if (!may_run(*target)) break;
        f = std::move(items_.front());
        items_.pop_front();
      }
      room_.notify_all();
      f(*target);
    }
    std::lock_guard lock(m_);
    return target_;
  }
  // Arranges another drain when something waits (after a held-back drain made room).
  void resume(const std::shared_ptr<MainQueue>& self) {
    {
      std::lock_guard lock(m_);
      if (target_ == nullptr || items_.empty() || scheduled_) return;
      scheduled_ = true;
    }
    schedule_(self);
  }
  std::size_t waiting() const {
    std::lock_guard lock(m_);
    return items_.size();
  }

 private:
  Schedule schedule_;
  const std::size_t bound_;
  const std::thread::id owner_;
  mutable std::mutex m_;
  std::condition_variable room_;
  std::deque<Item> items_;
  bool scheduled_ = false;
  T* target_ = nullptr;
};

// One drain of the shell's queue: runs what it holds while no outbox is `full`, then
// `flush`es the outboxes to their pages; what a full outbox held back goes on in a later
// drain, once that outbox has sent some (or, when the page has yet to answer, on the
// drain its answer brings).
template <class T, class Full, class Flush>
void drain_to_pages(const std::shared_ptr<MainQueue<T>>& queue, Full full, Flush flush) {
  T* target = queue->drain([&](T& t) { return !full(t); });
  if (target == nullptr) return;
  flush(*target);
  if (!full(*target)) queue->resume(queue);
}

}  // namespace quorvel::app::shell

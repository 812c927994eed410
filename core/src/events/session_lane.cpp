/*
 * Queues a session's events for one receiver at a time, and makes producers that ask for room wait
 * while too many output bytes are held. Senders and receiver share one state guarded by its mutex.
 * Tasks about to park check their condition again under that lock, so no wakeup is lost in
 * between. A generation number tells the current receiver from a replaced one.
 */
#include "events/session_lane.hpp"

#include <utility>
#include <vector>

namespace quorvel::core::events {

namespace detail {

struct LaneState {
  explicit LaneState(std::size_t limit) : limit(limit) {}

  std::mutex m;
  std::deque<std::shared_ptr<const CoreEvent>> items;
  std::size_t bytes = 0;  // output bytes in `items`
  const std::size_t limit;
  // The receiver that is subscribed now, 0 for none; a replaced one sees another number.
  std::uint64_t receiver = 0;
  std::uint64_t next_receiver = 1;
  util::detail::WaitList readers;
  util::detail::WaitList writers;

  bool room_locked() const { return receiver == 0 || bytes < limit; }
  // Parked producers resume at half the limit, not at the first free byte. With a limit of 100,
  // one parked at 120 stays parked at 80 and wakes at 50, though a new caller finds room at 80.
  void wake_writers_locked(util::detail::Wakeups& wake) {
    if (!writers.empty() && (receiver == 0 || bytes <= limit / 2)) writers.wake_all(wake);
  }
};

std::size_t output_size(const CoreEvent& e) {
  const auto* out = e.get_if<CoreEvent::SessionOutput>();
  return out ? out->data.size() : 0;
}

// The table holds weak references, so a lane lives only while a sender or receiver handle keeps
// it; a later lookup of the id makes an empty one.
std::shared_ptr<LaneState> LaneTable::find_or_make(std::string_view session_id) {
  std::lock_guard lk(m_);
  auto it = lanes_.find(std::string(session_id));
  if (it != lanes_.end()) {
    if (auto st = it->second.lock()) return st;
  }
  // Lanes of ended sessions leave their entries behind; sweep them as new ones come.
  std::erase_if(lanes_, [](const auto& entry) { return entry.second.expired(); });
  auto st = std::make_shared<LaneState>(limit_);
  lanes_.insert_or_assign(std::string(session_id), st);
  return st;
}

SessionLane LaneTable::lane(std::string_view session_id) { return SessionLane(find_or_make(session_id)); }

// Takes the lane over: queued events are discarded and the new number cuts off the old receiver.
// If that one held 1, the state now says 2 and its next read gives Closed.
SessionLaneReceiver LaneTable::subscribe(std::string_view session_id) {
  auto st = find_or_make(session_id);
  std::vector<std::shared_ptr<const CoreEvent>> released;
  std::uint64_t gen = 0;
  {
    util::detail::Wakeups wake;
    std::lock_guard lk(st->m);
    released.assign(std::make_move_iterator(st->items.begin()), std::make_move_iterator(st->items.end()));
    st->items.clear();
    st->bytes = 0;
    gen = st->receiver = st->next_receiver++;
    st->readers.wake_all(wake);  // a replaced receiver's wait ends with Closed
    st->writers.wake_all(wake);
  }
  return SessionLaneReceiver(std::move(st), gen);
}

}  // namespace detail

// Doesn't check the limit: a chunk sent at 99 of 100 bytes still goes in whole, so producers must
// await wait_room first. Without a receiver the event is dropped.
bool SessionLane::send(CoreEvent event) const {
  if (!st_) return false;
  const std::size_t size = detail::output_size(event);
  auto item = std::make_shared<const CoreEvent>(std::move(event));
  // Declared before the lock, so it is destroyed after the mutex is released.
  util::detail::Wakeups wake;
  std::lock_guard lk(st_->m);
  if (st_->receiver == 0) return false;
  st_->items.push_back(std::move(item));
  st_->bytes += size;
  st_->readers.wake_all(wake);
  return true;
}

bool SessionLane::has_room() const {
  if (!st_) return true;
  std::lock_guard lk(st_->m);
  return st_->room_locked();
}

std::size_t SessionLane::queued_bytes() const {
  if (!st_) return 0;
  std::lock_guard lk(st_->m);
  return st_->bytes;
}

boost::asio::awaitable<void> SessionLane::wait_room() const {
  while (!has_room()) {
    auto enqueue = [this](const util::detail::WaitNodePtr& node) {
      std::lock_guard lk(st_->m);
      if (st_->room_locked()) return true;
      st_->writers.push(node);
      return false;
    };
    co_await util::detail::park(std::move(enqueue));
  }
}

SessionLaneReceiver& SessionLaneReceiver::operator=(SessionLaneReceiver&& o) noexcept {
  if (this != &o) {
    drop();
    st_ = std::move(o.st_);
    gen_ = o.gen_;
  }
  return *this;
}

SessionLaneReceiver::~SessionLaneReceiver() { drop(); }

// A replaced receiver's number no longer matches, so its end leaves the successor's queue alone.
// The current one empties the lane and wakes waiting producers, whose sends then return false.
void SessionLaneReceiver::drop() {
  if (!st_) return;
  std::vector<std::shared_ptr<const CoreEvent>> released;  // destroyed outside the lock
  {
    util::detail::Wakeups wake;
    std::lock_guard lk(st_->m);
    if (st_->receiver == gen_) {
      st_->receiver = 0;
      released.assign(std::make_move_iterator(st_->items.begin()), std::make_move_iterator(st_->items.end()));
      st_->items.clear();
      st_->bytes = 0;
      st_->writers.wake_all(wake);
    }
  }
  st_.reset();
}

std::optional<LaneResult> SessionLaneReceiver::try_recv() {
  if (!st_) return LaneResult(util::Closed{});
  std::shared_ptr<const CoreEvent> item;
  util::detail::Wakeups wake;
  {
    std::lock_guard lk(st_->m);
    // Checked before the queue, so a replaced receiver never takes its successor's events.
    if (st_->receiver != gen_) return LaneResult(util::Closed{});
    if (st_->items.empty()) return std::nullopt;
    item = std::move(st_->items.front());
    st_->items.pop_front();
    st_->bytes -= detail::output_size(*item);
    st_->wake_writers_locked(wake);
  }
  return LaneResult(std::move(item));
}

bool SessionLaneReceiver::detail_watch(const util::detail::WaitNodePtr& node) {
  if (!st_) return true;
  std::lock_guard lk(st_->m);
  if (st_->receiver != gen_ || !st_->items.empty()) return true;
  st_->readers.push(node);
  return false;
}

boost::asio::awaitable<LaneResult> SessionLaneReceiver::recv() {
  for (;;) {
    if (auto r = try_recv()) co_return std::move(*r);
    auto enqueue = [this](const util::detail::WaitNodePtr& node) { return detail_watch(node); };
    co_await util::detail::park(std::move(enqueue));
  }
}

}  // namespace quorvel::core::events

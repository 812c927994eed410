#pragma once
// One session's own events, from its actor to its bridge: terminal output, status and
// errors, in the order they were sent, and only to that session's receiver.
//
//   SessionLaneReceiver rx = lanes.subscribe(id);   // before the actor starts
//   SessionLane lane = lanes.lane(id);              // the actor's end
//   co_await lane.wait_room();                      // until the queued output is small again
//   lane.send(CoreEvent::SessionOutput{id, bytes}); // never waits
//   auto r = co_await rx.recv();                    // shared_ptr<const CoreEvent>
//
// Output is bounded by bytes: has_room() is false once `limit` output bytes wait, and
// wait_room() wakes once the receiver has taken them down to half of that. A publisher
// that must not lose output (the actor) waits for room before it takes its next chunk off
// the transport, so a receiver that stops reading stops the producer, not the program's
// memory. Status and error events never wait. With no receiver, sends drop and there is
// always room.
//
// Thread-safety: senders are copyable and may send from any thread; a receiver is
// move-only and used by one task at a time. Waits resume on the caller's executor.
#include "events/core_event.hpp"
#include "util/async_wait.hpp"
#include "util/broadcast.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::core::events {

namespace detail {
struct LaneState;
class LaneTable;
}  // namespace detail

// What a lane receive yields: the event, or Closed for an empty receiver.
using LaneResult = util::BroadcastResult<CoreEvent>;

class SessionLane {
 public:
  SessionLane() = default;  // sends drop, always room

  // Never waits; false (dropped) when the session has no receiver.
  bool send(CoreEvent event) const;
  bool has_room() const;
  boost::asio::awaitable<void> wait_room() const;
  // Output bytes waiting for the receiver.
  std::size_t queued_bytes() const;

 private:
  friend class detail::LaneTable;
  explicit SessionLane(std::shared_ptr<detail::LaneState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::LaneState> st_;
};

class SessionLaneReceiver {
 public:
  using select_result = LaneResult;

  SessionLaneReceiver() = default;  // reports Closed
  SessionLaneReceiver(SessionLaneReceiver&& o) noexcept : st_(std::move(o.st_)), gen_(o.gen_) {}
  SessionLaneReceiver& operator=(SessionLaneReceiver&& o) noexcept;
  SessionLaneReceiver(const SessionLaneReceiver&) = delete;
  SessionLaneReceiver& operator=(const SessionLaneReceiver&) = delete;
  ~SessionLaneReceiver();

  boost::asio::awaitable<LaneResult> recv();
  // Never waits; nullopt when nothing is there yet.
  std::optional<LaneResult> try_recv();
  // For select: registers `node` to be woken on a send; true if ready now.
  bool detail_watch(const util::detail::WaitNodePtr& node);

 private:
  friend class detail::LaneTable;
  SessionLaneReceiver(std::shared_ptr<detail::LaneState> st, std::uint64_t gen) : st_(std::move(st)), gen_(gen) {}
  void drop();
  std::shared_ptr<detail::LaneState> st_;
  std::uint64_t gen_ = 0;
};

namespace detail {

// The lanes by session id; a lane lives while its sender or receiver does.
class LaneTable {
 public:
  explicit LaneTable(std::size_t limit) : limit_(limit) {}
  SessionLane lane(std::string_view session_id);
  // The session's one receiver; a second one replaces the first, which then reports Closed.
  SessionLaneReceiver subscribe(std::string_view session_id);
  std::size_t limit() const { return limit_; }

 private:
  std::shared_ptr<LaneState> find_or_make(std::string_view session_id);
  std::mutex m_;
  std::unordered_map<std::string, std::weak_ptr<LaneState>> lanes_;
  std::size_t limit_;
};

}  // namespace detail

}  // namespace quorvel::core::events

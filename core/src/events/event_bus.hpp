#pragma once
// The core event bus: a broadcast channel of CoreEvent with a fixed history, and beside
// it one lane per session for that session's own terminal events.
//
//   EventBus bus;                          // capacity 256, no receiver yet
//   auto tx = bus.sender();                // each publisher keeps its own copy
//   tx.send(CoreEvent::TransferProgress{…});   // never waits
//   EventReceiver rx = bus.subscribe();    // the broadcast events from now on
//   SessionEvents s = bus.subscribe_session(id);  // id's own events and the broadcast ones
//   auto r = co_await s.recv();            // shared_ptr<const CoreEvent>, Lagged{missed} or Closed
//
// Terminal output, status and errors of a session (SessionOutput, SessionStatus,
// SessionError) go only to that session's lane, in order: an output chunk wakes its
// own session's receiver and nobody else's, and one stalled session holds back no
// other. The lane bounds the output bytes it holds; session actors wait for room
// (`SessionLane::wait_room`) before they take the next chunk off their transport, so a
// slow reader slows its shell instead of dropping its output or growing the program.
//
// Every other event is broadcast: a send never waits on slow receivers; once a receiver
// is `capacity` events behind, the oldest are overwritten and its next read reports how
// many it missed. An event published while nobody listens is dropped (send returns
// false; publishers ignore that). Each event is stored once and shared by its receivers.
//
// Thread-safety: any number of publishers on any threads, concurrently, with no outside
// lock; each receiver is used by one task at a time. EventBus itself is the sending side:
// copying it copies a sender.
#include "events/core_event.hpp"
#include "events/session_lane.hpp"
#include "util/broadcast.hpp"
#include "util/flow_limits.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorvel::core::events {

using EventReceiver = util::BroadcastReceiver<CoreEvent>;
using EventRecv = util::BroadcastResult<CoreEvent>;

// True for the events that travel on their session's lane.
bool travels_on_lane(const CoreEvent& event) noexcept;

class EventSender {
 public:
  EventSender() = default;  // sends drop
  EventSender(util::BroadcastSender<CoreEvent> ring, std::shared_ptr<detail::LaneTable> lanes)
      : ring_(std::move(ring)), lanes_(std::move(lanes)) {}

  // Never waits. A session's terminal events go to its lane, the rest to every
  // broadcast receiver; false when nobody receives it.
  bool send(CoreEvent event) const;
  // The lane of one session, for a publisher that sends many of its events.
  SessionLane lane(std::string_view session_id) const;
  std::size_t receiver_count() const { return ring_.receiver_count(); }

 private:
  util::BroadcastSender<CoreEvent> ring_;
  std::shared_ptr<detail::LaneTable> lanes_;
};

// A session's own lane and the broadcast events, received as one stream. Events of one
// source keep their order; between the two there is none.
class SessionEvents {
 public:
  SessionEvents() = default;
  SessionEvents(SessionLaneReceiver lane, EventReceiver ring) : lane_(std::move(lane)), ring_(std::move(ring)) {}

  // The next event of either; Closed once the bus is gone (or the lane was taken over).
  boost::asio::awaitable<EventRecv> recv();

  // Each source alone, for a task that reads them separately.
  SessionLaneReceiver& lane() { return lane_; }
  EventReceiver& broadcast() { return ring_; }

 private:
  SessionLaneReceiver lane_;
  EventReceiver ring_;
  bool lane_closed_ = false;
};

class EventBus {
 public:
  static constexpr std::size_t kCapacity = flow::kBroadcastEvents;
  // Output bytes a session's lane holds before its actor waits.
  static constexpr std::size_t kLaneBytes = flow::kLaneBytes;

  explicit EventBus(std::size_t capacity = kCapacity, std::size_t lane_bytes = kLaneBytes)
      : tx_(capacity), lanes_(std::make_shared<detail::LaneTable>(lane_bytes)) {}

  EventSender sender() const { return EventSender(tx_, lanes_); }
  // The broadcast events only.
  EventReceiver subscribe() const { return tx_.subscribe(); }
  // One session's own events and the broadcast ones; one such receiver per session (a
  // second takes the lane over).
  SessionEvents subscribe_session(std::string_view session_id) const {
    return SessionEvents(lanes_->subscribe(session_id), tx_.subscribe());
  }
  // False, and the event is dropped, when nobody receives it.
  bool publish(CoreEvent event) const { return sender().send(std::move(event)); }

  std::size_t capacity() const { return tx_.capacity(); }
  std::size_t lane_bytes() const { return lanes_->limit(); }
  std::size_t receiver_count() const { return tx_.receiver_count(); }

 private:
  util::BroadcastSender<CoreEvent> tx_;
  std::shared_ptr<detail::LaneTable> lanes_;
};

}  // namespace quorvel::core::events

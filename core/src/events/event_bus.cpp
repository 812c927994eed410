/*
 * Routes an event to its session's lane or to the broadcast ring, and merges the two again for a
 * session's receiver.
 */
#include "events/event_bus.hpp"

#include "util/select.hpp"

namespace quorvel::core::events {

bool travels_on_lane(const CoreEvent& event) noexcept {
  const auto tag = event.tag();
  return tag == CoreEvent::SessionOutput::tag || tag == CoreEvent::SessionStatus::tag ||
         tag == CoreEvent::SessionError::tag;
}

bool EventSender::send(CoreEvent event) const {
  if (travels_on_lane(event)) {
    if (!lanes_) return false;
    // The id is present because all three lane events hold a plain string, and the lane is found
    // before the event is moved from.
    return lanes_->lane(*event.session_id()).send(std::move(event));
  }
  return ring_.send(std::move(event));
}

SessionLane EventSender::lane(std::string_view session_id) const {
  return lanes_ ? lanes_->lane(session_id) : SessionLane();
}

boost::asio::awaitable<EventRecv> SessionEvents::recv() {
  // After the lane has closed, later calls return Closed at once and leave the ring unread.
  if (lane_closed_) co_return EventRecv(util::Closed{});
  auto next = util::select(lane_, ring_);
  auto picked = co_await std::move(next);
  if (picked.index() == 1) co_return std::move(std::get<1>(picked));
  auto& got = std::get<0>(picked);
  // Taken over by another receiver: this one is done.
  if (std::holds_alternative<util::Closed>(got)) lane_closed_ = true;
  co_return std::move(got);
}

}  // namespace quorvel::core::events

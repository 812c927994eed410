#pragma once
// The core event bus: one broadcast channel of CoreEvent with a fixed history.
//
//   EventBus bus;                       // capacity 256, no receiver yet
//   auto tx = bus.sender();             // each publisher keeps its own copy
//   tx.send(CoreEvent::SessionOutput{id, bytes});   // never waits
//   EventReceiver rx = bus.subscribe(); // sees only events published from now on
//   auto r = co_await rx.recv();        // shared_ptr<const CoreEvent>, Lagged{missed} or Closed
//
// A send never waits on slow receivers: once a receiver is `capacity` events behind,
// the oldest are overwritten and its next read reports how many it missed, then it goes
// on with the oldest event still held. An event published while nobody is subscribed is
// dropped (send returns false; publishers ignore that). Each event is stored once and
// shared by every receiver.
//
// Terminal output must not be lost that way: session actors wait for room
// (`wait_room(output_room(tx))`) before they take the next chunk off their transport, so a
// slow reader slows the shell instead of dropping its output. Every receiver therefore
// has to be read continuously and dropped once its task is done; a receiver left unread
// stalls every terminal. Other publishers never wait.
//
// Thread-safety: any number of publishers on any threads, concurrently, with no outside
// lock; each receiver is used by one task at a time. EventBus itself is the sending side:
// copying it copies a sender.
#include "events/core_event.hpp"
#include "util/broadcast.hpp"

#include <algorithm>
#include <cstddef>

namespace quorvel::core::events {

using EventSender = util::BroadcastSender<CoreEvent>;
using EventReceiver = util::BroadcastReceiver<CoreEvent>;
using EventRecv = util::BroadcastResult<CoreEvent>;

// How far the slowest receiver may fall behind before terminal output waits: a quarter
// of the ring, the rest is for the events that are sent without waiting.
inline std::size_t output_room(const EventSender& tx) { return std::max<std::size_t>(1, tx.capacity() / 4); }

class EventBus {
 public:
  static constexpr std::size_t kCapacity = 256;

  explicit EventBus(std::size_t capacity = kCapacity) : tx_(capacity) {}

  EventSender sender() const { return tx_; }
  EventReceiver subscribe() const { return tx_.subscribe(); }
  // False, and the event is dropped, when nobody is subscribed.
  bool publish(CoreEvent event) const { return tx_.send(std::move(event)); }

  std::size_t capacity() const { return tx_.capacity(); }
  std::size_t receiver_count() const { return tx_.receiver_count(); }

 private:
  EventSender tx_;
};

}  // namespace quorvel::core::events

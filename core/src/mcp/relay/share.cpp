/*
 * Keeps the counts of requests and waiting calls, per session and over all sessions, in step.
 * take() tests both bounds and raises both tallies under one lock, so two tasks cannot share the
 * last place. release() takes back exactly what the slot added, including a leaving mark still
 * set.
 */
#include "mcp/relay/share.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::core::mcp::relay {

bool SessionSlot::take(std::shared_ptr<SessionLoad> load, const std::string& session, Kind kind, Share share) {
  // Must come before the lock below: a slot still holding a place locks its own load's mutex here,
  // which may be the same one.
  release();
  refusal_.reset();
  const bool requests = kind == &SessionLoad::Counts::requests;
  {
    std::lock_guard lk(load->m);
    // The entry stays when its counts are back at zero: no allocation per request, and
    // the map holds no more entries than the run has sessions with tokens.
    auto& counts = load->by_session[session];
    const SessionLoad::Tally& mine = counts.*kind;
    const bool in_hand = mine.held > mine.leaving;
    // With relay 64 and kept 8, a session with a request in hand is refused once 56 are held in
    // total, one with none only at 64. The min keeps the unsigned subtraction from wrapping.
    const std::size_t room = in_hand ? share.relay - std::min(share.kept, share.relay) : share.relay;
    if (mine.held >= share.session) {
      refusal_ = requests ? peer::Bound::SessionRequests : peer::Bound::SessionApprovals;
    } else if ((load->total.*kind).held >= room) {
      refusal_ = requests ? peer::Bound::RelayConnections : peer::Bound::RelayApprovals;
    }
    if (refused()) return false;
    ++(counts.*kind).held;
    ++(load->total.*kind).held;
    counts_ = &counts;
  }
  load_ = std::move(load);
  kind_ = kind;
  return true;
}

void SessionSlot::leaving(bool on) {
  if (!load_ || leaving_ == on) return;
  std::lock_guard lk(load_->m);
  auto& mine = counts_->*kind_;
  if (on) ++mine.leaving;
  else --mine.leaving;
  leaving_ = on;
}

void SessionSlot::release() {
  if (!load_) return;
  {
    std::lock_guard lk(load_->m);
    auto& mine = counts_->*kind_;
    --mine.held;
    if (leaving_) --mine.leaving;
    --(load_->total.*kind_).held;
  }
  counts_ = nullptr;
  leaving_ = false;
  load_.reset();
}

}  // namespace quorvel::core::mcp::relay

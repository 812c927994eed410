#pragma once
// What one session, and all sessions together, may have in hand at once.
//
// Thread-safety: SessionLoad sits behind its own mutex; a SessionSlot belongs to one task.
#include "util/peer_limits.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvel::core::mcp::relay {

// The requests each session has in hand and its calls waiting for approval, by session id
// (every session that has shown a token in the run), and their sums over all sessions.
struct SessionLoad {
  // `leaving`: of those held, the ones whose answer is being written at once. They still
  // count against every bound, but not as in hand when the kept share is chosen: the
  // agent may have its answer, and send its next request, before the write returns.
  struct Tally {
    std::size_t held = 0;
    std::size_t leaving = 0;
  };
  struct Counts {
    Tally requests;
    Tally approvals;
  };
  std::mutex m;
  std::unordered_map<std::string, Counts> by_session;
  Counts total;
};

// How many of one kind there may be: `session` for one session, `relay` for all of them
// together, of which the last `kept` only for a session with none of that kind in hand.
struct Share {
  std::size_t session;
  std::size_t relay;
  std::size_t kept;

  // The number of the bound a slot of this share met (SessionSlot::refusal).
  std::size_t limit_of(peer::Bound bound) const {
    return bound == peer::Bound::SessionRequests || bound == peer::Bound::SessionApprovals ? session : relay;
  }
};

// One request's (or one waiting call's) place in its session's counts while it lasts.
class SessionSlot {
 public:
  using Kind = SessionLoad::Tally SessionLoad::Counts::*;
  SessionSlot() = default;
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  ~SessionSlot() { release(); }
  // False, and refusal() names the bound it met from then on, when the session already
  // has its share of that kind or the relay has no place left for it: SessionRequests or
  // RelayConnections for requests, SessionApprovals or RelayApprovals for waiting calls.
  bool take(std::shared_ptr<SessionLoad> load, const std::string& session, Kind kind, Share share);
  void release();
  std::optional<peer::Bound> refusal() const { return refusal_; }
  bool refused() const { return refusal_.has_value(); }
  bool held() const { return load_ != nullptr; }
  // Around the write of the answer that ends the request, while it goes out at once.
  void leaving(bool on);

 private:
  std::shared_ptr<SessionLoad> load_;
  SessionLoad::Counts* counts_ = nullptr;  // the map's nodes stay where they are
  Kind kind_ = nullptr;
  std::optional<peer::Bound> refusal_;
  bool leaving_ = false;
};

}  // namespace quorvel::core::mcp::relay

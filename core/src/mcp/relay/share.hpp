#pragma once
// What one session, and all sessions together, may have in hand at once.
//
// Thread-safety: SessionLoad sits behind its own mutex; a SessionSlot belongs to one task.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvel::core::mcp::relay {

// The requests each session has in hand and its calls waiting for approval, by session id
// (every session that has shown a token in the run), and their sums over all sessions.
struct SessionLoad {
  struct Counts {
    std::size_t requests = 0;
    std::size_t approvals = 0;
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
};

// One request's (or one waiting call's) place in its session's counts while it lasts.
class SessionSlot {
 public:
  using Kind = std::size_t SessionLoad::Counts::*;
  enum class Refusal { None, Session, Relay };
  SessionSlot() = default;
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  ~SessionSlot() { release(); }
  // False, and refusal() says whose bound it met from then on, when the session already
  // has its share of that kind or the relay has no place left for it.
  bool take(std::shared_ptr<SessionLoad> load, const std::string& session, Kind kind, Share share);
  void release();
  Refusal refusal() const { return refusal_; }
  bool refused() const { return refusal_ != Refusal::None; }
  bool held() const { return load_ != nullptr; }

 private:
  std::shared_ptr<SessionLoad> load_;
  SessionLoad::Counts* counts_ = nullptr;  // the map's nodes stay where they are
  Kind kind_ = nullptr;
  Refusal refusal_ = Refusal::None;
};

}  // namespace quorvel::core::mcp::relay

#pragma once
// The list of open terminal sessions: kind, target and a coarse status per session
// id. Never persisted. Not thread-safe: reached only under the supervisor's lock.
#include <nlohmann/json.hpp>

#include "events/core_event.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::core::session {

enum class SessionKind { Ssh, Local };

// The commands set Connecting, Running and Failed; from then on the record keeps what
// the session itself reported last (Reconnecting, Running, Disconnected, Closed or
// Exited), so a listing shows what the session's own status events said.
struct SessionStatus {
  enum class Kind { Created, Connecting, Authenticating, Running, Disconnected, Failed, Closed, Reconnecting, Exited };
  Kind kind = Kind::Created;
  std::string message;           // Failed only
  std::int32_t exit_code = 0;    // Exited
  std::uint32_t attempt = 0;     // Reconnecting: this attempt of max_attempts
  std::uint32_t max_attempts = 0;

  static SessionStatus of(Kind k) { return SessionStatus{k, {}}; }
  static SessionStatus failed(std::string message) { return SessionStatus{Kind::Failed, std::move(message)}; }
  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// The record's status for a status the session reported.
SessionStatus reported_status(const events::CoreEvent::SessionStatus& reported);

struct SessionInfo {
  std::string id;
  SessionKind kind = SessionKind::Ssh;
  std::string host;      // SSH: the requested target host; local: the local host name
  uint16_t port = 0;     // SSH: the target port; local: 0
  std::string username;  // SSH: the requested user; local: the local user name
  SessionStatus status;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

class SessionManager {
 public:
  // Inserts under the record's id, replacing a record with the same id whole (it keeps
  // its place in the list).
  void add_session(SessionInfo info);
  const SessionInfo* get_session(std::string_view id) const;
  // Every record, in the order the sessions were added: the page's tabs follow it.
  std::vector<const SessionInfo*> list_sessions() const;
  // An unknown id is ignored; no record is created.
  void update_status(std::string_view id, SessionStatus status);
  std::optional<SessionInfo> remove_session(std::string_view id);

 private:
  struct Entry {
    std::uint64_t order;
    SessionInfo info;
  };
  std::unordered_map<std::string, Entry> sessions_;
  std::uint64_t next_order_ = 0;
};

// JSON: {"id","kind","host","port","username","status"} in this order when written
// as ordered_json; kind "ssh"/"local"; status its text or {"Failed": "message"}.
std::string_view status_name(SessionStatus::Kind kind);
// A status as the page reads it, the same text as its "session:status" event: the name,
// "Reconnecting ({attempt}/{max})" or "Exited (code: {code})" (a signed decimal).
std::string status_text(const SessionStatus& s);

template <class Json>
void to_json(Json& j, const SessionStatus& s) {
  if (s.kind == SessionStatus::Kind::Failed) {
    j = Json::object();
    j["Failed"] = s.message;
  } else {
    j = status_text(s);
  }
}

template <class Json>
void to_json(Json& j, const SessionInfo& info) {
  j = Json::object();
  j["id"] = info.id;
  j["kind"] = info.kind == SessionKind::Ssh ? "ssh" : "local";
  j["host"] = info.host;
  j["port"] = info.port;
  j["username"] = info.username;
  j["status"] = info.status;
}

}  // namespace quorvel::core::session

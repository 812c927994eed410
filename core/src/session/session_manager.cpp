/*
 * Keeps the session records in a hash map keyed by id and turns statuses into the form and text a
 * record shows. The map itself has no order, so every new record takes a number from next_order_
 * and list_sessions() sorts by it. The pointers that get_session() and list_sessions() hand out
 * lead into the map: they dangle once remove_session() erases the record, and a later add or
 * update shows through them.
 */
#include "session/session_manager.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::core::session {

std::string_view status_name(SessionStatus::Kind kind) {
  switch (kind) {
    case SessionStatus::Kind::Created: return "Created";
    case SessionStatus::Kind::Connecting: return "Connecting";
    case SessionStatus::Kind::Authenticating: return "Authenticating";
    case SessionStatus::Kind::Running: return "Running";
    case SessionStatus::Kind::Disconnected: return "Disconnected";
    case SessionStatus::Kind::Failed: return "Failed";
    case SessionStatus::Kind::Closed: return "Closed";
    case SessionStatus::Kind::Reconnecting: return "Reconnecting";
    case SessionStatus::Kind::Exited: return "Exited";
  }
  return "Created";
}

std::string status_text(const SessionStatus& s) {
  switch (s.kind) {
    case SessionStatus::Kind::Reconnecting: return fmt::format("Reconnecting ({}/{})", s.attempt, s.max_attempts);
    case SessionStatus::Kind::Exited: return fmt::format("Exited (code: {})", s.exit_code);
    // Failed comes out as its bare name here; to_json() is what carries its message.
    default: return std::string(status_name(s.kind));
  }
}

SessionStatus reported_status(const events::CoreEvent::SessionStatus& reported) {
  using events::SessionState;
  // Fields the reported state does not use stay at their defaults, so comparing two statuses with
  // == is not upset by leftover numbers.
  SessionStatus out;
  switch (reported.state) {
    case SessionState::Running: out.kind = SessionStatus::Kind::Running; break;
    case SessionState::Reconnecting:
      out.kind = SessionStatus::Kind::Reconnecting;
      out.attempt = reported.attempt;
      out.max_attempts = reported.max_attempts;
      break;
    case SessionState::Disconnected: out.kind = SessionStatus::Kind::Disconnected; break;
    case SessionState::Closed: out.kind = SessionStatus::Kind::Closed; break;
    case SessionState::Exited:
      out.kind = SessionStatus::Kind::Exited;
      out.exit_code = reported.exit_code;
      break;
  }
  return out;
}

void SessionManager::add_session(SessionInfo info) {
  if (auto it = sessions_.find(info.id); it != sessions_.end()) {
    it->second.info = std::move(info);
    return;
  }
  // The key is copied before info is moved into the entry; emplace() given info.id by reference
  // would build the key from a string already moved from.
  std::string key = info.id;
  sessions_.emplace(std::move(key), Entry{next_order_++, std::move(info)});
}

const SessionInfo* SessionManager::get_session(std::string_view id) const {
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : &it->second.info;
}

std::vector<const SessionInfo*> SessionManager::list_sessions() const {
  std::vector<const Entry*> entries;
  entries.reserve(sessions_.size());
  for (const auto& [_, entry] : sessions_) entries.push_back(&entry);
  // Order numbers are not reused, so no two entries tie, and an id removed and added again goes to
  // the end.
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
  std::vector<const SessionInfo*> out;
  out.reserve(entries.size());
  for (const Entry* e : entries) out.push_back(&e->info);
  return out;
}

void SessionManager::update_status(std::string_view id, SessionStatus status) {
  // Replaces the status whole, so an old message, exit code or attempt count does not linger.
  if (auto it = sessions_.find(std::string(id)); it != sessions_.end()) it->second.info.status = std::move(status);
}

std::optional<SessionInfo> SessionManager::remove_session(std::string_view id) {
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  SessionInfo out = std::move(it->second.info);
  sessions_.erase(it);
  return out;
}

}  // namespace quorvel::core::session

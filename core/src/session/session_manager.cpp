#include "session/session_manager.hpp"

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
  }
  return "Created";
}

void SessionManager::add_session(SessionInfo info) {
  std::string key = info.id;
  sessions_.insert_or_assign(std::move(key), std::move(info));
}

const SessionInfo* SessionManager::get_session(std::string_view id) const {
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : &it->second;
}

std::vector<const SessionInfo*> SessionManager::list_sessions() const {
  std::vector<const SessionInfo*> out;
  out.reserve(sessions_.size());
  for (const auto& [_, info] : sessions_) out.push_back(&info);
  return out;
}

void SessionManager::update_status(std::string_view id, SessionStatus status) {
  if (auto it = sessions_.find(std::string(id)); it != sessions_.end()) it->second.status = std::move(status);
}

std::optional<SessionInfo> SessionManager::remove_session(std::string_view id) {
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  SessionInfo out = std::move(it->second);
  sessions_.erase(it);
  return out;
}

}  // namespace quorvel::core::session

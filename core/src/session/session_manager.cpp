#include "session/session_manager.hpp"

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
  }
  return "Created";
}

void SessionManager::add_session(SessionInfo info) {
  if (auto it = sessions_.find(info.id); it != sessions_.end()) {
    it->second.info = std::move(info);
    return;
  }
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
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
  std::vector<const SessionInfo*> out;
  out.reserve(entries.size());
  for (const Entry* e : entries) out.push_back(&e->info);
  return out;
}

void SessionManager::update_status(std::string_view id, SessionStatus status) {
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

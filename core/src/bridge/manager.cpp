/*
 * Keeps the requests in a hash map keyed by id and gives out copies, so a caller changes a stored
 * status through the update methods and not through a record it was handed.
 */
#include "bridge/manager.hpp"

namespace quorvel::core::bridge::manager {

void AgentBridgeManager::register_request(AgentRequest request) {
  // The key is a string of its own, so the stored record keeps its id as well.
  std::string id = request.id;
  requests_.insert_or_assign(std::move(id), std::move(request));
}

std::optional<AgentRequest> AgentBridgeManager::get(const std::string& id) const {
  auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  return it->second;
}

void AgentBridgeManager::update_status(const std::string& id, AgentRequestStatus status) {
  auto it = requests_.find(id);
  if (it != requests_.end()) it->second.status = std::move(status);
}

bool AgentBridgeManager::update_if_waiting(const std::string& id, AgentRequestStatus status) {
  auto it = requests_.find(id);
  // Once an answer has set another kind, a second answer fails this test and gets false.
  if (it == requests_.end() || it->second.status.kind != AgentRequestStatus::Kind::WaitingApproval) return false;
  it->second.status = std::move(status);
  return true;
}

std::vector<AgentRequest> AgentBridgeManager::pending_approvals() const {
  std::vector<AgentRequest> out;
  for (const auto& [id, r] : requests_) {
    if (r.status.kind == AgentRequestStatus::Kind::WaitingApproval) out.push_back(r);
  }
  return out;
}

}  // namespace quorvel::core::bridge::manager

#pragma once
// Every agent request put to the policy engine, by request id, for the life of the
// process. No record is ever removed; update_if_waiting lets an answer through once.
//
// Not synchronised: the owner keeps the manager behind one asynchronous mutex.
#include "bridge/types.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::core::bridge::manager {

using types::AgentRequest;
using types::AgentRequestStatus;

class AgentBridgeManager {
 public:
  // Replaces a record with the same id.
  void register_request(AgentRequest request);
  std::optional<AgentRequest> get(const std::string& id) const;
  // An unknown id is ignored.
  void update_status(const std::string& id, AgentRequestStatus status);
  // Sets the status only of a record that waits for the user; false (nothing changed)
  // for any other record or an unknown id.
  bool update_if_waiting(const std::string& id, AgentRequestStatus status);
  // The records waiting for the user, in no particular order.
  std::vector<AgentRequest> pending_approvals() const;

 private:
  std::unordered_map<std::string, AgentRequest> requests_;
};

}  // namespace quorvel::core::bridge::manager

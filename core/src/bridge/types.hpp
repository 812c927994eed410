#pragma once
// An agent's request and where it stands. Written for the page with the keys
// "id", "session_id", "capability", "params", "status"; never read back.
//
// Plain values; safe to copy and hand between threads.
#include "policy/types.hpp"
#include "util/json_record.hpp"

#include <string>

namespace quorvel::core::bridge::types {

using policy::types::Capability;

struct AgentRequestStatus {
  enum class Kind { Pending, WaitingApproval, Executing, Completed, Denied, PolicyDenied, Failed };
  Kind kind = Kind::Pending;
  std::string message;  // only for Failed

  static AgentRequestStatus of(Kind k) { return {k, {}}; }
  static AgentRequestStatus failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  friend bool operator==(const AgentRequestStatus&, const AgentRequestStatus&) = default;
};

// The six plain states as strings ("waiting_approval"), Failed as {"failed": message}.
void json_write(util::json::Sink& out, const AgentRequestStatus& s);

struct AgentRequest {
  std::string id;
  std::string session_id;
  Capability capability;
  util::json::Json params;
  AgentRequestStatus status;
  // Filed through the command layer, which answers it itself; every other record is a
  // relay tool call whose gate records the user's answer and the outcome. Not written.
  bool filed = false;
};

void json_write(util::json::Sink& out, const AgentRequest& r);

}  // namespace quorvel::core::bridge::types

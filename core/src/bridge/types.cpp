/*
 * Writes a request and its status as JSON into a sink; the request writer calls the status writer
 * for its last key.
 */
#include "bridge/types.hpp"

#include <array>
#include <string_view>

namespace quorvel::core::bridge::types {

void json_write(util::json::Sink& out, const AgentRequestStatus& s) {
  // Indexed by the value of Kind, so the order must match: WaitingApproval is 1 and gives
  // "waiting_approval". Failed is 6, past the end, and has to return before the lookup.
  static constexpr std::array<std::string_view, 6> kNames = {"pending",   "waiting_approval", "executing",
                                                             "completed", "denied",           "policy_denied"};
  if (s.kind == AgentRequestStatus::Kind::Failed) {
    out.begin_object();
    out.key("failed");
    out.string(s.message);
    out.end_object();
    return;
  }
  out.string(kNames[static_cast<std::size_t>(s.kind)]);
}

void json_write(util::json::Sink& out, const AgentRequest& r) {
  out.begin_object();
  out.key("id");
  out.string(r.id);
  out.key("session_id");
  out.string(r.session_id);
  out.key("capability");
  util::json::write_value(out, r.capability);
  out.key("params");
  out.value(r.params);
  out.key("status");
  json_write(out, r.status);
  out.end_object();
}

}  // namespace quorvel::core::bridge::types

#pragma once
// Decides whether an agent's action in a session is allowed, denied or put to the user:
// a per-session override first, then the rules from the last to the first, then the
// default. Overrides (the user's "allow for this session") live until the process ends.
//
// Not synchronised: the owner keeps the engine behind one asynchronous mutex.
#include "policy/types.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::core::policy::engine {

using types::Capability;
using types::PolicyDecision;
using types::PolicyRule;

class PolicyEngine {
 public:
  PolicyEngine(std::vector<PolicyRule> rules, PolicyDecision default_decision)
      : rules_(std::move(rules)), default_decision_(default_decision) {}

  // Allocates nothing.
  PolicyDecision evaluate(std::string_view session_id, std::string_view host, const Capability& capability) const;
  void set_session_override(std::string session_id, Capability capability, PolicyDecision decision);

  // "*" matches every host; "*.S" matches S and every host ending in ".S"; any other
  // pattern only the identical host. Byte-wise, case-sensitive.
  static bool host_matches(std::string_view pattern, std::string_view host);

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Overrides = std::unordered_map<Capability, PolicyDecision, types::CapabilityHash>;

  std::vector<PolicyRule> rules_;
  std::unordered_map<std::string, Overrides, StringHash, std::equal_to<>> session_overrides_;
  PolicyDecision default_decision_;
};

}  // namespace quorvel::core::policy::engine

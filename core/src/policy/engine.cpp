/*
 * Looks up a decision by session and capability first, where the host plays no part, and falls
 * back to host rules and the default.
 */
#include "policy/engine.hpp"

namespace quorvel::core::policy::engine {

bool PolicyEngine::host_matches(std::string_view pattern, std::string_view host) {
  if (pattern == "*") return true;
  if (pattern.size() >= 2 && pattern.substr(0, 2) == "*.") {
    // Keeping the dot makes the suffix end at a label: "*.a.com" gives ".a.com", which matches
    // "x.a.com" but not "xa.com".
    std::string_view dotted = pattern.substr(1);  // ".S"
    if (host.size() >= dotted.size() && host.substr(host.size() - dotted.size()) == dotted) return true;
    return host == pattern.substr(2);
  }
  return pattern == host;
}

PolicyDecision PolicyEngine::evaluate(std::string_view session_id, std::string_view host,
                                      const Capability& capability) const {
  if (auto s = session_overrides_.find(session_id); s != session_overrides_.end()) {
    if (auto c = s->second.find(capability); c != s->second.end()) return c->second;
  }
  // Walking backwards lets a later rule override an earlier one.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->capability == capability && host_matches(it->host_pattern, host)) return it->decision;
  }
  return default_decision_;
}

void PolicyEngine::set_session_override(std::string session_id, Capability capability, PolicyDecision decision) {
  // Creates the session's map on first use; a repeated capability replaces its earlier decision.
  session_overrides_[std::move(session_id)].insert_or_assign(std::move(capability), decision);
}

}  // namespace quorvel::core::policy::engine

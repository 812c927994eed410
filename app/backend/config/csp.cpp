/*
 * Looks up, prints and extends a policy without ever changing the object it is called on. for_page
 * turns hashes and checked nonces into one list and hands it to with_sources, which merges it into
 * a copy. to_string writes directives and sources in their stored order.
 */
#include "config/csp.hpp"

#include <algorithm>

namespace quorvel::app::config {

// The pointer leads into this policy's own vector, so it dies with the policy or on assignment to
// it. Null means no such directive.
const CspDirective* ContentSecurityPolicy::directive(std::string_view name) const {
  for (const auto& d : directives_) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::string ContentSecurityPolicy::to_string() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

ContentSecurityPolicy ContentSecurityPolicy::with_sources(std::string_view directive,
                                                          std::span<const std::string> sources) const {
  ContentSecurityPolicy copy = *this;
  auto it = std::find_if(copy.directives_.begin(), copy.directives_.end(),
                         [&](const CspDirective& d) { return d.name == directive; });
  if (it == copy.directives_.end()) {
    copy.directives_.push_back(CspDirective{std::string(directive), {}});
    // push_back may have moved the vector, so the iterator is taken afresh.
    it = copy.directives_.end() - 1;
  }
  for (const auto& s : sources) {
    // The search covers sources added by this same loop, so repeats within the argument also
    // collapse.
    if (std::find(it->sources.begin(), it->sources.end(), s) == it->sources.end()) it->sources.push_back(s);
  }
  return copy;
}

namespace {

// A nonce goes into a response header: only Base64 characters may pass.
bool is_base64_text(std::string_view s) {
  if (s.empty()) return false;
  std::size_t pad = 0;
  for (char c : s) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c == '=') {
      ++pad;
    } else if (pad > 0 || !(alnum || c == '+' || c == '/' || c == '-' || c == '_')) {
      return false;
    }
  }
  // Padding must follow something: "ab==" passes, "==" fails, and "a=b" already failed at the "b".
  return pad <= 2 && pad < s.size();
}

}  // namespace

core::util::Expected<ContentSecurityPolicy> ContentSecurityPolicy::for_page(
    std::span<const std::string_view> script_hashes, std::span<const std::string> nonces) const {
  std::vector<std::string> extra;
  extra.reserve(script_hashes.size() + nonces.size());
  for (auto h : script_hashes) extra.emplace_back(h);
  for (const auto& n : nonces) {
    // One bad nonce refuses the whole policy rather than dropping that nonce.
    if (!is_base64_text(n)) return core::util::unexpected("invalid CSP nonce");
    extra.push_back("'nonce-" + n + "'");
  }
  return with_sources("script-src", extra);
}

}  // namespace quorvel::app::config

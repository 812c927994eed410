#pragma once
// The content security policy: an ordered list of directives, each a name and
// its sources, written as "name src src; name src". Plain value type.
#include "util/expected.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app::config {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;

  bool operator==(const CspDirective&) const = default;
};

class ContentSecurityPolicy {
 public:
  ContentSecurityPolicy() = default;
  explicit ContentSecurityPolicy(std::vector<CspDirective> directives) : directives_(std::move(directives)) {}

  const std::vector<CspDirective>& directives() const { return directives_; }
  const CspDirective* directive(std::string_view name) const;

  // The header value: directives separated by "; ", sources by " ".
  std::string to_string() const;

  // A copy with `sources` appended to the named directive (added at the end
  // when the policy lacks it); a source already present is not repeated.
  ContentSecurityPolicy with_sources(std::string_view directive, std::span<const std::string> sources) const;

  // The policy of a served page: the script hashes and "'nonce-…'" for each
  // nonce added to "script-src". A nonce must be Base64 text (RFC 4648, either
  // alphabet), else "invalid CSP nonce".
  core::util::Expected<ContentSecurityPolicy> for_page(std::span<const std::string_view> script_hashes,
                                                       std::span<const std::string> nonces) const;

  bool operator==(const ContentSecurityPolicy&) const = default;

 private:
  std::vector<CspDirective> directives_;
};

}  // namespace quorvel::app::config

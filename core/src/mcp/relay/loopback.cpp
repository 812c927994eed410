/*
 * Judges by text alone, with no name lookup, whether a Host or Origin value names this machine;
 * the Origin check strips its scheme and then shares the Host check's parser.
 */
#include "mcp/relay/loopback.hpp"

#include "util/text.hpp"

#include <cstddef>

namespace quorvel::core::mcp::relay {

namespace {

// True for an empty string, which lets an authority without a port through.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "host[:port]" with host 127.0.0.1, localhost or [::1].
bool loopback_authority(std::string_view a) {
  std::string_view host = a, port;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the host: "[::1]:80" splits into "[::1]" and "80".
    host = a.substr(0, close + 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (auto colon = a.find(':'); colon != std::string_view::npos) {
    // The first colon splits, so a bare "::1" leaves an empty host and is refused.
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!all_digits(port) || port.size() > 5) return false;
  return host == "127.0.0.1" || util::iequals_ascii(host, "localhost") || host == "[::1]";
}

}  // namespace

bool is_loopback_host(std::string_view host) { return loopback_authority(host); }

bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.substr(0, 7) == "http://") {
    rest = origin.substr(7);
  } else if (origin.substr(0, 8) == "https://") {
    rest = origin.substr(8);
  } else {
    return false;
  }
  // Only one slash goes: "localhost//" keeps the other and matches no host.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return loopback_authority(rest);
}

}  // namespace quorvel::core::mcp::relay

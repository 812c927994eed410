#pragma once
// The relay front's loopback checks on a request's Host and Origin values. A Host is
// "host[:port]" with host 127.0.0.1, localhost (any case) or [::1] and a port of one to
// five digits; an Origin is "http://" or "https://", such a host part, and at most one
// "/" after it.
//
// Pure functions, safe from any thread.
#include <string_view>

namespace quorvel::core::mcp::relay {

bool is_loopback_host(std::string_view host_header);
bool is_loopback_origin(std::string_view origin);

}  // namespace quorvel::core::mcp::relay

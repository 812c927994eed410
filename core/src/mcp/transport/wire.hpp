#pragma once
// Small helpers the transports share for reading lines and bodies from servers.
// Pure functions; thread-safe.
#include <string>
#include <string_view>

namespace quorvel::core::mcp::transport {

// `s` without leading and trailing Unicode white space (ASCII white space, NEL,
// NBSP and the other White_Space code points). `s` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace quorvel::core::mcp::transport

#pragma once
// HTTP status codes with their standard reason phrases. Pure; thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core::util::http {

// The standard reason phrase of a status code (RFC 9110 and the IANA registry),
// or nothing for a code without one.
std::optional<std::string_view> reason_phrase(int code);

// "404 Not Found"; a code without a reason phrase gives "599 <unknown status code>".
std::string status_text(int code);

}  // namespace quorvel::core::util::http

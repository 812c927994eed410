#pragma once
// Identifiers and secrets from libsodium's CSPRNG. Thread-safe.
#include <string>
#include <string_view>

namespace quorvel::core::util {

// Random UUID (version 4, RFC 4122 variant), lower-case canonical 8-4-4-4-12 form.
std::string uuid_v4();

// 43 characters, each drawn uniformly from "A"-"Z", "a"-"z", "0"-"9" (about 256 bits).
std::string generate_session_token();

// Compares without an early exit on the first differing byte; the length is not secret.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quorvel::core::util

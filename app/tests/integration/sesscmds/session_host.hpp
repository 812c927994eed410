#pragma once
// The test host as the session commands' tests drive it, and the page's byte arrays.
#include "../../support/test_host.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace quorvel::test::sesscmds {

using nlohmann::json;
using Event = HostEvent;
using SessionHost = TestHost;

// The bytes of a text as the page sends them.
json bytes_of(const std::string& text);
std::string text_of(const json& bytes);

}  // namespace quorvel::test::sesscmds

#pragma once
// The test host as the session commands' tests drive it, and the page's byte arrays.
#include "../../support/test_host.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace quorvel::test::sesscmds {

using nlohmann::json;
using Event = HostEvent;
using SessionHost = TestHost;

// A local shell of the running relay, and its token as the shell got it (written to a
// file by the shell, so it never passes through the terminal).
struct LocalShell {
  std::string id;
  std::string token;
};
// `name` names the token's file in the host's HOME.
LocalShell open_shell(SessionHost& host, const std::string& name);

// The bytes of a text as the page sends them.
json bytes_of(const std::string& text);
std::string text_of(const json& bytes);

}  // namespace quorvel::test::sesscmds

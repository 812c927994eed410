#pragma once
// The shipped test host as a child process, with an environment the test chooses: HOME in
// a fresh temporary directory, and variables set or removed (DISPLAY, PATH, XDG_DATA_HOME).
#include "../../support/test_host.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::test::appcmds {

using nlohmann::json;
using Host = TestHost;

}  // namespace quorvel::test::appcmds

#pragma once
// Handing a URL to the system's default handler: only http and https URLs with a host,
// and mailto, go out; the opener is started with the URL as its one argument, without a
// shell, and reaped by the main loop. Local files, the app's own scheme and anything
// else are refused, so a page can never make the desktop run a file.
#include "util/expected.hpp"

#include <string>
#include <string_view>

namespace quorvel::app::shell {

// The URL as it will be handed over, or "refused URL: {why}".
core::util::Expected<std::string> check_external_url(std::string_view url);

// Checks and starts "xdg-open <url>" (the program name can be replaced for tests through
// the PATH). Main thread. Error: the check's text or "opener failed: {why}".
core::util::Expected<void> open_external(std::string_view url);

}  // namespace quorvel::app::shell

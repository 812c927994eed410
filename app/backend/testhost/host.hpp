#pragma once
// The headless host: the real command registry behind JSON lines.
//
//   stdin  {"id": 7, "cmd": "get_app_info", "args": {...}, "window": "main"}
//   stdout {"id": 7, "ok": true, "value": <result>} | {"id": 7, "ok": false, "error": "<text>"}
//          {"event": "<name>", "window": "<label>" | null, "payload": <payload>}
//
// `id` is echoed as sent (a number or a string), `args` defaults to {} and `window` to
// "main". A line that is not such a request is answered with ok false (and the id when
// one could be read) and the host goes on. Logs go to stderr. The host ends when stdin
// closes, after the answers still in flight (waiting at most `drain_limit`).
#include "lib/registry.hpp"
#include "oauth/manager.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::app::testhost {

struct HostOptions {
  int in_fd = 0;
  int out_fd = 1;
  unsigned threads = 4;
  std::size_t max_line = std::size_t{64} << 20;
  std::chrono::milliseconds drain_limit{5000};
  // Registers commands besides the shipped ones (the host's own tests only).
  std::function<void(Registry&)> extra_commands;
  // The relay's port instead of its default (0: a free one), so tests running side by
  // side do not contend for one port.
  std::optional<std::uint16_t> relay_port;
  // How long the relay waits for the user's answer instead of its default.
  std::optional<std::chrono::milliseconds> approval_timeout;
  // Google's endpoints, the sign-in page's opener and limit instead of the program's.
  std::optional<core::oauth::OAuthOptions> oauth;
};

// The process entry: `--dump-commands` prints the registered commands with their argument
// keys and types as JSON; `--page-policy HASH...` prints the content security policy the
// desktop shell sends with a page whose scripts have these hashes ("'sha256-…'"); no
// option serves requests. Returns the exit status.
int main(int argc, char** argv, HostOptions options = {});

// Serves requests until `in_fd` ends.
int serve(const HostOptions& options);

}  // namespace quorvel::app::testhost

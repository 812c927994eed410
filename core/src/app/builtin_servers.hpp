#pragma once
// The MCP servers built into the program: their handlers, created at start-up and
// registered with the MCP registry before the nine built-in configurations.
#include "mcp/transport/builtin.hpp"
#include "oauth/manager.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <vector>

namespace quorvel::core::app {

// The handlers in registration order: Gmail, Calendar and Drive (over the shared OAuth
// manager), then System, Fetch, Slack, Notion, Jira and GitHub. A configuration whose
// handler is not in this list is registered all the same; starting it fails with the
// registry's missing-handler error. The web handlers run their HTTP clients on `ex`.
std::vector<std::shared_ptr<mcp::transport::BuiltinHandler>> make_builtin_handlers(
    boost::asio::any_io_executor ex, const std::shared_ptr<oauth::OAuthManager>& oauth);

}  // namespace quorvel::core::app

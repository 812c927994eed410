#pragma once
// How the MCP commands reach the client hub: the registry's handle is copied under
// AppState and AppState is released before the registry's own lock is taken, so the
// two are never held together.
#include "lib/app_state.hpp"
#include "mcp/registry/registry.hpp"
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quorvel::app::commands {

using McpRegistryHandle = std::shared_ptr<core::util::Locked<core::mcp::registry::McpRegistry>>;

boost::asio::awaitable<McpRegistryHandle> mcp_registry(AppState state);

// Writes every configuration the registry holds to mcp-servers.json. The snapshot and
// its write happen under one lock of their own, so of two persists run at once the
// newer snapshot is always the one written last. The error is the supervisor's text.
boost::asio::awaitable<core::util::Expected<void>> persist_mcp_to_disk(AppState state);

}  // namespace quorvel::app::commands

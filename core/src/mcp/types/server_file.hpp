#pragma once
// The file of the saved MCP server configurations in the data directory.
#include "mcp/types/server.hpp"
#include "persistence/persistence_store.hpp"

namespace quorvel::core::mcp::types {

inline constexpr persistence::ListFile<McpServerConfig> kServersFile{"mcp-servers.json"};

}  // namespace quorvel::core::mcp::types

#pragma once
// The fixed tool catalogues of the Gmail, Calendar and Drive servers, in list order.
// Built anew on each call; they read nothing, so a server lists its tools whether or not
// a Google account is connected.
#include "mcp/types/tools.hpp"

#include <vector>

namespace quorvel::core::mcp::builtin {

std::vector<types::ToolDefinition> gmail_tools();
std::vector<types::ToolDefinition> calendar_tools();
std::vector<types::ToolDefinition> drive_tools();

}  // namespace quorvel::core::mcp::builtin

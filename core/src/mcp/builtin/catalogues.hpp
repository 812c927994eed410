#pragma once
// The fixed tool catalogues of the token-based built-in servers, in list order. Built
// anew on each call; they read nothing, so a server lists its tools whether or not its
// token or configuration file exists.
#include "mcp/types/tools.hpp"

#include <vector>

namespace quorvel::core::mcp::builtin {

std::vector<types::ToolDefinition> github_tools();
std::vector<types::ToolDefinition> jira_tools();
std::vector<types::ToolDefinition> notion_tools();
std::vector<types::ToolDefinition> slack_tools();

}  // namespace quorvel::core::mcp::builtin

/*
 * Fills one registry with the page's commands by passing it to each group's register function in
 * turn. The calls hand on nothing but that registry. A new group needs its declaration in the
 * header and its call here, or its names stay unknown.
 */
#include "commands/commands.hpp"

namespace quorvel::app::commands {

void register_all(Registry& registry) {
  register_clipboard_commands(registry);
  register_app_commands(registry);
  register_screenshot_commands(registry);
  register_license_commands(registry);
  register_window_layout_commands(registry);
  register_mini_window_commands(registry);
  register_browser_commands(registry);
  register_service_token_commands(registry);
  register_profile_commands(registry);
  register_oauth_commands(registry);
  register_relay_commands(registry);
  register_remote_access_commands(registry);
  register_agent_commands(registry);
  register_mcp_server_commands(registry);
  register_mcp_tool_commands(registry);
  register_session_commands(registry);
  register_file_commands(registry);
  register_transfer_commands(registry);
  register_forward_commands(registry);
}

}  // namespace quorvel::app::commands

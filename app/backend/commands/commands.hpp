#pragma once
// Registers every command whose body is built. A command enters here with its body;
// until then its name is answered like any unknown name.
#include "lib/registry.hpp"
#include "util/io_thread.hpp"

#include <chrono>

namespace quorvel::app::commands {

void register_all(Registry& registry);

// The end of the sessions, from a thread that is not the pool's: every session is closed
// (its shell or connection ends) while the pool `ex` still runs, waiting up to `limit`;
// then the terminals' thread is let end its tasks. True when all ended in time.
bool end_sessions(boost::asio::any_io_executor ex, AppState state, core::util::IoThread& terminals,
                  std::chrono::milliseconds limit);

// What close_session and mcp_stop_server do, for the program's own orderly quit. Both
// take the supervisor's lock: call them without holding it.
// The session's shell or connection ends, its forwards and relay tokens go; an unknown
// id has no effect.
boost::asio::awaitable<void> close_one_session(AppState state, std::string session_id);
// The server stops and the pages hear "mcp:server_stopped"; the error is the registry's
// text (a server that is not running).
boost::asio::awaitable<core::util::Expected<void>> stop_mcp_server(AppState state, std::shared_ptr<EventEmitter> events,
                                                                   std::string server_id);

// One group of commands each (the files next to this one).
void register_app_commands(Registry& registry);
void register_clipboard_commands(Registry& registry);
void register_screenshot_commands(Registry& registry);
void register_license_commands(Registry& registry);
void register_window_layout_commands(Registry& registry);
void register_mini_window_commands(Registry& registry);
void register_browser_commands(Registry& registry);
void register_service_token_commands(Registry& registry);
void register_profile_commands(Registry& registry);
void register_oauth_commands(Registry& registry);
void register_relay_commands(Registry& registry);
void register_remote_access_commands(Registry& registry);
void register_agent_commands(Registry& registry);
void register_mcp_server_commands(Registry& registry);
void register_mcp_tool_commands(Registry& registry);
void register_session_commands(Registry& registry);
void register_file_commands(Registry& registry);
void register_transfer_commands(Registry& registry);
void register_forward_commands(Registry& registry);

}  // namespace quorvel::app::commands

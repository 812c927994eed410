/*
 * Writes a server's state as a bare string, or as an object when it carries an error, and converts
 * configuration lists to and from JSON text through their schemas.
 */
#include "mcp/types/server.hpp"

namespace quorvel::core::mcp::types {

void json_write(util::json::Sink& out, const McpServerStatus& status) {
  using State = McpServerStatus::State;
  switch (status.state) {
    case State::registered: out.string("registered"); return;
    case State::starting: out.string("starting"); return;
    case State::running: out.string("running"); return;
    case State::stopped: out.string("stopped"); return;
    // The only state that writes message; text left in it under another state is dropped.
    case State::error:
      out.begin_object();
      out.key("error");
      out.string(status.message);
      out.end_object();
      return;
  }
}

util::Expected<std::vector<McpServerConfig>> read_server_configs(std::string_view text) {
  return util::json::read<std::vector<McpServerConfig>>(text);
}

std::string write_server_configs(const std::vector<McpServerConfig>& configs) {
  return util::json::write_pretty(configs);
}

}  // namespace quorvel::core::mcp::types

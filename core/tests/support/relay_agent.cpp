/*
 * Talks to a node child process in lines of JSON: call() only writes a request and does not wait,
 * and read() takes whichever line comes next, so `tag` tells the answers apart.
 */
#include "support/relay_agent.hpp"

namespace quorvel::test {

namespace {
const std::string kNodeDir = std::string(QUORVEL_FIXTURES_DIR) + "/node";
}

RelayAgent::RelayAgent(std::uint16_t port, const std::string& token)
    : child_({"node", kNodeDir + "/relay_agent.mjs"},
             {{"RELAY_URL", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}, {"RELAY_TOKEN", token}}) {}

nlohmann::json RelayAgent::read(std::chrono::seconds limit) {
  auto line = child_.read_line(limit);
  if (!line) return nlohmann::json{{"ok", false}, {"message", "no answer from the agent"}};
  // With exceptions off, a line that is not JSON gives a discarded value.
  return nlohmann::json::parse(*line, nullptr, false);
}

bool RelayAgent::call(int tag, const std::string& tool, const nlohmann::json& arguments) {
  return child_.send_line(nlohmann::json{{"tag", tag}, {"op", "call"}, {"name", tool}, {"arguments", arguments}}.dump());
}

}  // namespace quorvel::test

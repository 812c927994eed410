#pragma once
// A real MCP agent for relay tests: the SDK's client over StreamableHTTPClientTransport
// (fixtures/node/relay_agent.mjs, run by node) with its session token, spoken to in lines.
#include "support/line_child.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel::test {

class RelayAgent {
 public:
  RelayAgent(std::uint16_t port, const std::string& token);

  // The next line the agent wrote: first {"op":"connected",...}, then one answer per
  // call; {"ok":false,"message":"no answer from the agent"} after `limit`.
  nlohmann::json read(std::chrono::seconds limit = std::chrono::seconds(90));
  // Starts a tool call; its answer carries `tag`.
  bool call(int tag, const std::string& tool, const nlohmann::json& arguments);

 private:
  LineChild child_;
};

}  // namespace quorvel::test

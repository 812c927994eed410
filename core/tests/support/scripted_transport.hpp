#pragma once
// A JSON-RPC peer for the MCP client that follows a script: each step expects one
// message (a request with this method and params, or a notification) and gives the
// answer written for it. Any other message, one after the last step, or a step never
// reached fails the current test with what was expected and what came.
//
//   auto peer = std::make_shared<ScriptedTransport>();
//   peer->handshake(R"({"tools": {}})"_json)
//        .answer("tools/list", std::nullopt, R"({"tools": [], "nextCursor": "2"})"_json)
//        .answer("tools/list", R"({"cursor": "2"})"_json, R"({"tools": []})"_json);
//   auto c = co_await McpClient::connect_over(config, peer);
//
// Steps are written before the client runs; the steps left are checked when the peer is
// destroyed (or by expect_done()). Thread-safe.
#include "mcp/client/client.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

class ScriptedTransport : public core::mcp::client::CustomTransport {
 public:
  using Json = core::mcp::types::Json;

  ScriptedTransport() = default;
  ~ScriptedTransport() override;
  ScriptedTransport(const ScriptedTransport&) = delete;
  ScriptedTransport& operator=(const ScriptedTransport&) = delete;

  // A request with this method and exactly these params (none: the request has no
  // "params"), answered with `result`.
  ScriptedTransport& answer(std::string method, std::optional<Json> params, Json result);
  // The same request answered with a JSON-RPC error.
  ScriptedTransport& fail(std::string method, std::optional<Json> params, int64_t code, std::string message);
  ScriptedTransport& notification(std::string method);
  // What the client opens with: "initialize" (its params not checked) answered with a
  // server offering `capabilities`, then "notifications/initialized".
  ScriptedTransport& handshake(Json capabilities);

  // Fails the test when steps are left.
  void expect_done();
  // The ids of the requests taken, in order.
  std::vector<core::mcp::types::JsonRpcId> request_ids() const;

  boost::asio::awaitable<core::mcp::client::McpClient::Result<core::mcp::types::JsonRpcResponse>> send_request(
      core::mcp::types::JsonRpcRequest request) override;
  boost::asio::awaitable<core::mcp::client::McpClient::Result<void>> send_notification(
      core::mcp::types::JsonRpcNotification notification) override;

 private:
  struct Step {
    bool is_request = true;
    std::string method;
    bool any_params = false;
    std::optional<Json> params;
    std::optional<Json> result;
    std::optional<core::mcp::types::JsonRpcError> error;
  };
  // The step this message matches, taken off the script (a request's id recorded); else
  // the failure text.
  core::util::Expected<Step, std::string> take(bool is_request, const std::string& method,
                                               const std::optional<Json>& params,
                                               const core::mcp::types::JsonRpcId* id);
  static std::string describe(bool is_request, const std::string& method, const std::optional<Json>& params);
  static std::string expected_text(const Step& step);

  mutable std::mutex mu_;
  std::deque<Step> steps_;
  size_t taken_ = 0;
  std::vector<core::mcp::types::JsonRpcId> ids_;
};

}  // namespace quorvel::test

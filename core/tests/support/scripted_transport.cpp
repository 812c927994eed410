/*
 * Plays the far side of an MCP client from a queue of steps. The builder methods append to the
 * queue; send_request and send_notification pass each message to take(), which compares it with
 * the front step and removes that step on a match. take() only returns a failure text, and the
 * senders both record it as a test failure and give it to the client as an error. mu_ guards the
 * queue, the count and the ids.
 */
#include "support/scripted_transport.hpp"

#include <gtest/gtest.h>

namespace quorvel::test {

namespace types = core::mcp::types;
using core::mcp::client::McpClient;
using core::mcp::client::McpClientError;
using core::util::unexpected;

// Runs when the last owner lets go, so a client that still holds the transport delays this check.
ScriptedTransport::~ScriptedTransport() { expect_done(); }

ScriptedTransport& ScriptedTransport::answer(std::string method, std::optional<Json> params, Json result) {
  std::lock_guard lk(mu_);
  steps_.push_back(Step{true, std::move(method), false, std::move(params), std::move(result), std::nullopt});
  return *this;
}

ScriptedTransport& ScriptedTransport::fail(std::string method, std::optional<Json> params, int64_t code,
                                           std::string message) {
  std::lock_guard lk(mu_);
  steps_.push_back(Step{true, std::move(method), false, std::move(params), std::nullopt,
                        types::JsonRpcError{code, std::move(message), std::nullopt}});
  return *this;
}

ScriptedTransport& ScriptedTransport::notification(std::string method) {
  std::lock_guard lk(mu_);
  steps_.push_back(Step{false, std::move(method), false, std::nullopt, std::nullopt, std::nullopt});
  return *this;
}

ScriptedTransport& ScriptedTransport::handshake(Json capabilities) {
  Json server = {{"protocolVersion", std::string(types::kProtocolVersion)},
                 {"capabilities", std::move(capabilities)},
                 {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}};
  {
    // This scope ends before notification() is called, which locks mu_ itself; std::mutex cannot
    // be locked twice by one thread.
    std::lock_guard lk(mu_);
    steps_.push_back(Step{true, "initialize", true, std::nullopt, std::move(server), std::nullopt});
  }
  return notification("notifications/initialized");
}

void ScriptedTransport::expect_done() {
  std::lock_guard lk(mu_);
  if (steps_.empty()) return;
  const Step& next = steps_.front();
  // Steps count from 1: with two taken and one left, the text says 1 step(s) never reached and
  // names step 3.
  ADD_FAILURE() << "scripted transport: " << steps_.size() << " step(s) never reached; step " << taken_ + 1
                << " expects " << expected_text(next);
  steps_.clear();  // reported once
}

std::vector<types::JsonRpcId> ScriptedTransport::request_ids() const {
  std::lock_guard lk(mu_);
  return ids_;
}

std::string ScriptedTransport::describe(bool is_request, const std::string& method,
                                        const std::optional<Json>& params) {
  return std::string(is_request ? "request" : "notification") + " \"" + method + "\" with params " +
         (params ? params->dump() : std::string("none"));
}

std::string ScriptedTransport::expected_text(const Step& step) {
  if (step.any_params) return std::string(step.is_request ? "request" : "notification") + " \"" + step.method + "\"";
  return describe(step.is_request, step.method, step.params);
}

// Matches strictly in order, without looking past the front step. An id is recorded only on a
// match, so request_ids() leaves out refused requests.
core::util::Expected<ScriptedTransport::Step, std::string> ScriptedTransport::take(
    bool is_request, const std::string& method, const std::optional<Json>& params, const types::JsonRpcId* id) {
  std::lock_guard lk(mu_);
  const std::string got = describe(is_request, method, params);
  if (steps_.empty()) return unexpected("scripted transport: got " + got + " after the last step");
  const Step& next = steps_.front();
  // Compares the optionals themselves: a step without params does not match a message whose params
  // are an empty object.
  if (next.is_request != is_request || next.method != method || (!next.any_params && next.params != params)) {
    // Built before the clear, since `next` refers into the queue. Once it is cleared,
    // expect_done() has nothing to report, and a further message fails as one after the last step.
    std::string text = "scripted transport: step " + std::to_string(taken_ + 1) + " expects " + expected_text(next) +
                       ", got " + got;
    steps_.clear();  // the script is off; the steps left would only repeat the fault
    return unexpected(std::move(text));
  }
  Step step = std::move(steps_.front());
  steps_.pop_front();
  ++taken_;
  if (id) ids_.push_back(*id);
  return step;
}

boost::asio::awaitable<McpClient::Result<types::JsonRpcResponse>> ScriptedTransport::send_request(
    types::JsonRpcRequest request) {
  auto step = take(true, request.method, request.params, &request.id);
  if (!step) {
    // ADD_FAILURE marks the test but does not stop it, so the client also needs an error to end
    // its call with.
    ADD_FAILURE() << step.error();
    co_return unexpected(McpClientError::unexpected_response(step.error()));
  }
  if (step->error) {
    co_return types::JsonRpcResponse::failure(request.id, step->error->code, std::move(step->error->message));
  }
  // A request step without an error holds a result: answer() and handshake() set one, and fail()
  // sets the error instead.
  co_return types::JsonRpcResponse::success(request.id, std::move(*step->result));
}

boost::asio::awaitable<McpClient::Result<void>> ScriptedTransport::send_notification(
    types::JsonRpcNotification notification) {
  auto step = take(false, notification.method, notification.params, nullptr);
  if (!step) {
    ADD_FAILURE() << step.error();
    co_return unexpected(McpClientError::unexpected_response(step.error()));
  }
  co_return McpClient::Result<void>{};
}

}  // namespace quorvel::test

#pragma once
// A started relay over a real registry with a fake built-in server, the real policy
// engine, agent bridge, audit log (in a temporary directory) and event bus; plus a raw
// HTTP client for exact requests and answers.
#include "events/event_bus.hpp"
#include "mcp/relay/dispatch.hpp"
#include "mcp/relay/relay.hpp"

#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relay_test {

namespace asio = boost::asio;
namespace core = quorvel::core;
namespace relay = quorvel::core::mcp::relay;
namespace types = quorvel::core::mcp::types;
using Json = nlohmann::json;

inline types::ToolDefinition tool(std::string name, std::optional<bool> readonly) {
  std::optional<types::ToolAnnotations> ann;
  if (readonly) ann = types::ToolAnnotations{std::nullopt, *readonly, false, false, false};
  return types::ToolDefinition{std::move(name), "a test tool",
                               Json{{"type", "object"}, {"properties", Json::object()}}, ann};
}

// Tools: "peek" (read-only), "note" (no annotations), "stamp" (annotated, not read-only),
// "explode" (fails inside the server), "soft" (a result marked isError).
class FakeHandler : public core::mcp::transport::BuiltinHandler {
 public:
  explicit FakeHandler(std::string id = "fake") : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  types::InitializeResult server_info() const override {
    return {"2025-03-26", types::ServerCapabilities{types::ToolsCapability{}, std::nullopt, std::nullopt, std::nullopt},
            types::ServerInfo{id_ + "-server", "1.0"}, std::nullopt};
  }
  std::vector<types::ToolDefinition> list_tools() const override {
    return {tool("peek", true), tool("note", std::nullopt), tool("stamp", false), tool("explode", std::nullopt),
            tool("soft", true)};
  }
  asio::awaitable<core::util::Expected<types::ToolCallResult, core::mcp::transport::BuiltinHandlerError>> call_tool(
      std::string name, core::mcp::transport::ToolArguments arguments) override {
    ++calls;
    if (name == "explode") co_return core::util::unexpected(core::mcp::transport::BuiltinHandlerError::api("boom"));
    std::string text = id_ + ":" + name + ":" + Json(arguments).dump();
    co_return types::ToolCallResult{{types::TextContent{text}}, name == "soft"};
  }
  std::atomic<int> calls{0};

 private:
  std::string id_;
};

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  Json json() const { return Json::parse(body); }
};

// One connection; several exchanges may run on it in turn.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  bool send(const std::string& bytes);
  // The next response, or status 0 when the connection closed or nothing came in time.
  // `head_only`: the answer to a HEAD request (no body follows, whatever Content-Length says).
  RawResponse receive(std::chrono::seconds limit = std::chrono::seconds(20), bool head_only = false);
  // True once the peer has closed (reads EOF or an error) within the limit.
  bool closed_by_peer(std::chrono::seconds limit = std::chrono::seconds(20));
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

RawResponse roundtrip(std::uint16_t port, const std::string& bytes);
std::string post_bytes(std::uint16_t port, const std::string& token, const std::string& body,
                       const std::string& extra_headers = "", const std::string& path = "/mcp");
RawResponse post(std::uint16_t port, const std::string& token, const std::string& body,
                 const std::string& extra_headers = "");
// The JSON-RPC request text.
std::string rpc(const Json& id, const std::string& method, const std::optional<Json>& params = std::nullopt);

class Harness {
 public:
  // `options`: the registry's client options (the limits of stdio and HTTP servers).
  explicit Harness(relay::RelayLimits limits = fast_limits(), bool with_fake = true,
                   core::mcp::client::ClientOptions options = {});
  ~Harness();

  static relay::RelayLimits fast_limits() {
    relay::RelayLimits l;
    l.approval_timeout = std::chrono::seconds(60);
    return l;
  }

  // Starts the relay on a free port (fails the test otherwise).
  std::uint16_t start();
  // A new token for the session, entered into the current run's table.
  std::string issue_token(const std::string& session_id);
  // Answers a waiting approval through the run's pending map, as respond_approval does;
  // false when no entry waits under the id.
  bool respond(const std::string& request_id, relay::ApprovalResponse answer);
  // Waits for the next event of that tag published on the bus.
  std::optional<core::events::CoreEvent> next_event(std::size_t tag, std::chrono::seconds limit = std::chrono::seconds(20));
  // Starts a registered server.
  void start_server(const std::string& id);

  std::vector<core::audit::logger::AuditEntry> audit_entries();
  std::optional<core::bridge::types::AgentRequest> agent_request(const std::string& id);

  quorvel::test::TempDir tmp;
  quorvel::test::AsyncRunner rt{4};
  core::events::EventBus bus;
  core::events::EventReceiver events;
  relay::SharedRegistry registry;
  relay::SharedPolicy policy;
  relay::SharedBridge bridge;
  relay::SharedAudit audit;
  std::shared_ptr<FakeHandler> fake;
  relay::McpRelay relay;
  std::uint16_t port = 0;
};

}  // namespace relay_test

#pragma once
// A configured MCP server, how it is reached, its state, and the view of one server that
// the page and the relay get.
//
//   auto list = read_server_configs(file_text);     // mcp-servers.json, a JSON array
//   std::string text = write_server_configs(*list); // pretty, two-space indent
//   auto cfg = util::json::from_value<McpServerConfig>(args["config"]);
//   std::string view = util::json::write(info);     // compact, declared order
//
// McpServerConfig is written with "id", "name", "transport" and "autoStart" always, and
// "command", "args", "env", "sessionId" only when present / non-empty. The transport is an
// object tagged by "type" ("stdio"; "http" with "url"; "builtin" with "handler_id").
// McpServerInfo writes "serverInfo" and "capabilities" as null when absent.
// McpServerStatus and McpServerInfo are written only.
//
// Plain values; safe to copy and hand between threads.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/types/initialize.hpp"
#include "mcp/types/prompts.hpp"
#include "mcp/types/resources.hpp"
#include "mcp/types/tools.hpp"
#include "util/expected.hpp"
#include "util/json_record.hpp"

namespace quorvel::core::mcp::types {

struct StdioTransport {
  friend bool operator==(const StdioTransport&, const StdioTransport&) = default;
};

struct HttpTransport {
  std::string url;
  friend bool operator==(const HttpTransport&, const HttpTransport&) = default;
};

struct BuiltinTransport {
  std::string handler_id;  // "gmail", "calendar", "drive", "github", "jira", "notion", "slack", "fetch", "system"
  friend bool operator==(const BuiltinTransport&, const BuiltinTransport&) = default;
};

using TransportType = std::variant<StdioTransport, HttpTransport, BuiltinTransport>;

struct McpServerConfig {
  std::string id;
  std::string name;
  TransportType transport;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool autoStart = false;
  std::optional<std::string> sessionId;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

struct McpServerStatus {
  enum class State { registered, starting, running, error, stopped };
  State state = State::registered;
  std::string message;  // the error's text; empty in the other states

  static McpServerStatus failed(std::string message) { return {State::error, std::move(message)}; }
  friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};

// "registered", "starting", "running", "stopped", or {"error": message}.
void json_write(util::json::Sink& out, const McpServerStatus& status);

struct McpServerInfo {
  McpServerConfig config;
  McpServerStatus status;
  std::optional<ServerInfo> serverInfo;
  std::optional<ServerCapabilities> capabilities;
  std::vector<ToolDefinition> tools;
  std::vector<ResourceDefinition> resources;
  std::vector<PromptDefinition> prompts;
  friend bool operator==(const McpServerInfo&, const McpServerInfo&) = default;
};

inline auto json_schema(util::json::Tag<StdioTransport>) { return util::json::record<StdioTransport>("Stdio"); }
inline auto json_schema(util::json::Tag<HttpTransport>) {
  namespace j = util::json;
  return j::record<HttpTransport>("Http", j::required("url", &HttpTransport::url));
}
inline auto json_schema(util::json::Tag<BuiltinTransport>) {
  namespace j = util::json;
  return j::record<BuiltinTransport>("Builtin", j::required("handler_id", &BuiltinTransport::handler_id));
}
inline auto json_schema(util::json::Tag<TransportType>) {
  return util::json::tagged_union<TransportType>("TransportType", "type", "stdio", "http", "builtin");
}
inline auto json_schema(util::json::Tag<McpServerConfig>) {
  namespace j = util::json;
  return j::record<McpServerConfig>("McpServerConfig", j::required("id", &McpServerConfig::id),
                                    j::required("name", &McpServerConfig::name),
                                    j::required("transport", &McpServerConfig::transport),
                                    j::optional("command", &McpServerConfig::command),
                                    j::defaulted("args", &McpServerConfig::args).omit_when_empty(),
                                    j::defaulted("env", &McpServerConfig::env).omit_when_empty(),
                                    j::defaulted("autoStart", &McpServerConfig::autoStart),
                                    j::optional("sessionId", &McpServerConfig::sessionId));
}
inline auto json_schema(util::json::Tag<McpServerInfo>) {
  namespace j = util::json;
  return j::record<McpServerInfo>("McpServerInfo", j::required("config", &McpServerInfo::config),
                                  j::required("status", &McpServerInfo::status),
                                  j::optional("serverInfo", &McpServerInfo::serverInfo).null_when_absent(),
                                  j::optional("capabilities", &McpServerInfo::capabilities).null_when_absent(),
                                  j::required("tools", &McpServerInfo::tools),
                                  j::required("resources", &McpServerInfo::resources),
                                  j::required("prompts", &McpServerInfo::prompts));
}

// The content of mcp-servers.json: a JSON array of configurations, in file order. One
// element that fails to read fails the whole list.
util::Expected<std::vector<McpServerConfig>> read_server_configs(std::string_view text);
// Pretty text of the list ("[]" when empty), no trailing newline.
std::string write_server_configs(const std::vector<McpServerConfig>& configs);

}  // namespace quorvel::core::mcp::types

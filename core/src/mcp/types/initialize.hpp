#pragma once
// The "initialize" exchange: what the client sends and what the server answers.
//
//   InitializeParams p{"2025-03-26", {RootsCapability{true}, std::nullopt}, {"Quorvel", "0.2.13"}};
//   Json params = util::json::to_value(p);        // keys in ascending order
//   auto r = util::json::from_value<InitializeResult>(std::move(result));
//
// Every MCP record of this folder follows the same rules (util/json_record.hpp): members
// written in declared order, absent optional members left out, booleans, lists and maps
// always written; written to a dynamic value the keys come out in ascending order. Read:
// keys in any order, unknown keys dropped, an optional member given as null is absent, a
// member with a default takes it when missing and refuses null.
//
// Plain values; safe to copy and hand between threads.
#include <optional>
#include <string>
#include <string_view>

#include "util/json_record.hpp"

namespace quorvel::core::mcp::types {

// The protocol revision this system speaks, as client and as server.
inline constexpr std::string_view kProtocolVersion = "2025-03-26";

struct RootsCapability {
  bool listChanged = false;
  friend bool operator==(const RootsCapability&, const RootsCapability&) = default;
};

struct SamplingCapability {
  friend bool operator==(const SamplingCapability&, const SamplingCapability&) = default;
};

struct ClientCapabilities {
  std::optional<RootsCapability> roots;
  std::optional<SamplingCapability> sampling;
  friend bool operator==(const ClientCapabilities&, const ClientCapabilities&) = default;
};

struct ClientInfo {
  std::string name;
  std::string version;
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// Written only.
struct InitializeParams {
  std::string protocolVersion;
  ClientCapabilities capabilities;
  ClientInfo clientInfo;
  friend bool operator==(const InitializeParams&, const InitializeParams&) = default;
};

struct ToolsCapability {
  bool listChanged = false;
  friend bool operator==(const ToolsCapability&, const ToolsCapability&) = default;
};

struct ResourcesCapability {
  bool subscribe = false;
  bool listChanged = false;
  friend bool operator==(const ResourcesCapability&, const ResourcesCapability&) = default;
};

struct PromptsCapability {
  bool listChanged = false;
  friend bool operator==(const PromptsCapability&, const PromptsCapability&) = default;
};

// Its presence is the whole message; any members it is given are dropped.
struct LoggingCapability {
  friend bool operator==(const LoggingCapability&, const LoggingCapability&) = default;
};

struct ServerCapabilities {
  std::optional<ToolsCapability> tools;
  std::optional<ResourcesCapability> resources;
  std::optional<PromptsCapability> prompts;
  std::optional<LoggingCapability> logging;
  friend bool operator==(const ServerCapabilities&, const ServerCapabilities&) = default;
};

struct ServerInfo {
  std::string name;
  std::string version;
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

struct InitializeResult {
  std::string protocolVersion;
  ServerCapabilities capabilities;
  ServerInfo serverInfo;
  std::optional<std::string> instructions;
  friend bool operator==(const InitializeResult&, const InitializeResult&) = default;
};

inline auto json_schema(util::json::Tag<RootsCapability>) {
  namespace j = util::json;
  return j::record<RootsCapability>("RootsCapability", j::required("listChanged", &RootsCapability::listChanged));
}
inline auto json_schema(util::json::Tag<SamplingCapability>) {
  return util::json::record<SamplingCapability>("SamplingCapability");
}
inline auto json_schema(util::json::Tag<ClientCapabilities>) {
  namespace j = util::json;
  return j::record<ClientCapabilities>("ClientCapabilities", j::optional("roots", &ClientCapabilities::roots),
                                       j::optional("sampling", &ClientCapabilities::sampling));
}
inline auto json_schema(util::json::Tag<ClientInfo>) {
  namespace j = util::json;
  return j::record<ClientInfo>("ClientInfo", j::required("name", &ClientInfo::name),
                               j::required("version", &ClientInfo::version));
}
inline auto json_schema(util::json::Tag<InitializeParams>) {
  namespace j = util::json;
  return j::record<InitializeParams>("InitializeParams",
                                     j::required("protocolVersion", &InitializeParams::protocolVersion),
                                     j::required("capabilities", &InitializeParams::capabilities),
                                     j::required("clientInfo", &InitializeParams::clientInfo));
}
inline auto json_schema(util::json::Tag<ToolsCapability>) {
  namespace j = util::json;
  return j::record<ToolsCapability>("ToolsCapability", j::defaulted("listChanged", &ToolsCapability::listChanged));
}
inline auto json_schema(util::json::Tag<ResourcesCapability>) {
  namespace j = util::json;
  return j::record<ResourcesCapability>("ResourcesCapability",
                                        j::defaulted("subscribe", &ResourcesCapability::subscribe),
                                        j::defaulted("listChanged", &ResourcesCapability::listChanged));
}
inline auto json_schema(util::json::Tag<PromptsCapability>) {
  namespace j = util::json;
  return j::record<PromptsCapability>("PromptsCapability",
                                      j::defaulted("listChanged", &PromptsCapability::listChanged));
}
inline auto json_schema(util::json::Tag<LoggingCapability>) {
  return util::json::record<LoggingCapability>("LoggingCapability");
}
inline auto json_schema(util::json::Tag<ServerCapabilities>) {
  namespace j = util::json;
  return j::record<ServerCapabilities>("ServerCapabilities", j::optional("tools", &ServerCapabilities::tools),
                                       j::optional("resources", &ServerCapabilities::resources),
                                       j::optional("prompts", &ServerCapabilities::prompts),
                                       j::optional("logging", &ServerCapabilities::logging));
}
inline auto json_schema(util::json::Tag<ServerInfo>) {
  namespace j = util::json;
  return j::record<ServerInfo>("ServerInfo", j::required("name", &ServerInfo::name),
                               j::required("version", &ServerInfo::version));
}
inline auto json_schema(util::json::Tag<InitializeResult>) {
  namespace j = util::json;
  return j::record<InitializeResult>("InitializeResult",
                                     j::required("protocolVersion", &InitializeResult::protocolVersion),
                                     j::required("capabilities", &InitializeResult::capabilities),
                                     j::required("serverInfo", &InitializeResult::serverInfo),
                                     j::optional("instructions", &InitializeResult::instructions));
}

}  // namespace quorvel::core::mcp::types

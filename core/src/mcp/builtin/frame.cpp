/*
 * Builds the values the built-in servers exchange with their callers: the initialize answer,
 * catalogue entries with their input schemas, and results or errors. The schema helpers build on
 * one another, from a single property up to the whole object, while the readers take the arguments
 * of a call back out. A reader reports a value of the wrong type just as it reports a missing one,
 * so the caller alone decides between a default and missing_argument. Nothing here keeps state
 * between calls.
 */
#include "mcp/builtin/frame.hpp"

namespace quorvel::core::mcp::builtin {

types::InitializeResult server_info(std::string_view name, std::string_view instructions) {
  types::InitializeResult r;
  r.protocolVersion = std::string(types::kProtocolVersion);
  r.capabilities.tools = types::ToolsCapability{false};
  r.serverInfo = types::ServerInfo{std::string(name), std::string(kServerVersion)};
  r.instructions = std::string(instructions);
  return r;
}

types::ToolDefinition tool_definition(std::string_view name, std::string_view description, Json input_schema,
                                      std::string_view title, Hints hints) {
  // The hints are passed by position and are all bool, so two swapped ones would still compile and
  // give the tool the wrong annotations.
  return types::ToolDefinition{
      std::string(name), std::string(description), std::move(input_schema),
      types::ToolAnnotations{std::string(title), hints.read_only, hints.destructive, hints.idempotent,
                             hints.open_world}};
}

Json schema_property(std::string_view type, std::string_view description) {
  return Json{{"type", std::string(type)}, {"description", std::string(description)}};
}

Json schema_property(std::string_view type, std::string_view description, Json default_value) {
  Json p = schema_property(type, description);
  p["default"] = std::move(default_value);
  return p;
}

Json text_arg(std::string_view description) { return schema_property("string", description); }
Json count_arg(std::string_view description) { return schema_property("number", description); }
Json count_arg(std::string_view description, int default_value) {
  return schema_property("number", description, Json(default_value));
}

// A required name is not checked against the keys of `properties`; a misspelt one goes into the
// schema as it stands.
Json object_schema(Json properties, std::initializer_list<std::string_view> required) {
  Json names = Json::array();
  for (auto n : required) names.push_back(std::string(n));
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

std::optional<std::string> read_text(const ToolArguments& args, std::string_view name) {
  auto it = args.find(std::string(name));
  // A number or null under this name gives nullopt too, so a caller's value_or default covers
  // wrong types as well.
  if (it == args.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::optional<std::uint64_t> read_count(const ToolArguments& args, std::string_view name) {
  auto it = args.find(std::string(name));
  if (it == args.end()) return std::nullopt;
  const Json& v = it->second;
  // A JSON text's "5.0" or "1e2" is read as a float and so is not a count.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Parsed non-negative integers are stored as unsigned and have returned above. This branch is
  // for signed storage: a 5 built from an int in code is accepted, while -3 falls through to
  // nullopt.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// The particle is the Korean subject marker and depends on how the name ends when spoken: "url"
// takes "이", "query" takes "가".
util::Unexpected<BuiltinHandlerError> missing_argument(std::string_view name, std::string_view particle) {
  std::string m(name);
  m += particle;
  m += " 필요합니다";
  return util::unexpected(BuiltinHandlerError::invalid_args(std::move(m)));
}

util::Unexpected<BuiltinHandlerError> unknown_tool(std::string_view name) {
  return util::unexpected(BuiltinHandlerError::unknown_tool(std::string(name)));
}

types::ToolCallResult text_result(std::string text, bool is_error) {
  return types::ToolCallResult{{types::TextContent{std::move(text)}}, is_error};
}

}  // namespace quorvel::core::mcp::builtin

#pragma once
// Resources: listed, and read by URI into ResourceContent values (tools.hpp).
//
// Record rules: see initialize.hpp. "size" is an unsigned 64-bit integer: a negative one
// fails with an "invalid value" message, a fraction or exponent form with "invalid type".
//
// Plain values; safe to copy and hand between threads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/types/tools.hpp"
#include "util/json_record.hpp"

namespace quorvel::core::mcp::types {

struct ResourceDefinition {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mimeType;
  std::optional<std::uint64_t> size;
  friend bool operator==(const ResourceDefinition&, const ResourceDefinition&) = default;
};

struct ResourcesListResult {
  std::vector<ResourceDefinition> resources;
  std::optional<std::string> nextCursor;
  friend bool operator==(const ResourcesListResult&, const ResourcesListResult&) = default;
};

struct ResourceReadParams {
  std::string uri;
  friend bool operator==(const ResourceReadParams&, const ResourceReadParams&) = default;
};

struct ResourceReadResult {
  std::vector<ResourceContent> contents;
  friend bool operator==(const ResourceReadResult&, const ResourceReadResult&) = default;
};

inline auto json_schema(util::json::Tag<ResourceDefinition>) {
  namespace j = util::json;
  return j::record<ResourceDefinition>("ResourceDefinition", j::required("uri", &ResourceDefinition::uri),
                                       j::required("name", &ResourceDefinition::name),
                                       j::optional("description", &ResourceDefinition::description),
                                       j::optional("mimeType", &ResourceDefinition::mimeType),
                                       j::optional("size", &ResourceDefinition::size));
}
inline auto json_schema(util::json::Tag<ResourcesListResult>) {
  namespace j = util::json;
  return j::record<ResourcesListResult>("ResourcesListResult",
                                        j::required("resources", &ResourcesListResult::resources),
                                        j::optional("nextCursor", &ResourcesListResult::nextCursor));
}
inline auto json_schema(util::json::Tag<ResourceReadParams>) {
  namespace j = util::json;
  return j::record<ResourceReadParams>("ResourceReadParams", j::required("uri", &ResourceReadParams::uri));
}
inline auto json_schema(util::json::Tag<ResourceReadResult>) {
  namespace j = util::json;
  return j::record<ResourceReadResult>("ResourceReadResult", j::required("contents", &ResourceReadResult::contents));
}

}  // namespace quorvel::core::mcp::types

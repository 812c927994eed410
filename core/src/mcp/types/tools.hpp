#pragma once
// Tools (described, listed, called) and the content items their results carry.
//
//   auto page = util::json::from_value<ToolsListResult>(std::move(result));
//   ToolCallResult r{{TextContent{"done"}}, false};
//   Json answer = util::json::to_value(r);   // {"content":[{"text":"done","type":"text"}],"isError":false}
//
// Record rules: see initialize.hpp. A content item whose "type" is none of "text",
// "image", "audio" and "resource" fails the read (of the whole result). Members these
// records do not know (a tool's title or output schema, a result's structured content)
// are dropped on read.
//
// Plain values; safe to copy and hand between threads.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/compact_json.hpp"
#include "util/json_record.hpp"

namespace quorvel::core::mcp::types {

using Json = util::json::Json;


struct ToolAnnotations {
  std::optional<std::string> title;
  bool readOnlyHint = false;
  bool destructiveHint = false;
  bool idempotentHint = false;
  bool openWorldHint = false;
  friend bool operator==(const ToolAnnotations&, const ToolAnnotations&) = default;
};

struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;
  // Any JSON value, kept as given (null included), as its compact text: a server may list
  // thousands of large schemas, which the hub only stores and passes on.
  util::json::CompactJson inputSchema;
  std::optional<ToolAnnotations> annotations;
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

struct ToolsListResult {
  std::vector<ToolDefinition> tools;
  std::optional<std::string> nextCursor;
  friend bool operator==(const ToolsListResult&, const ToolsListResult&) = default;
};

struct ToolCallParams {
  std::string name;
  std::map<std::string, Json> arguments;
  friend bool operator==(const ToolCallParams&, const ToolCallParams&) = default;
};

// "data" and "blob" are kept as given; nothing here decodes them.
struct ResourceContent {
  std::string uri;
  std::optional<std::string> mimeType;
  std::optional<std::string> text;
  std::optional<std::string> blob;
  friend bool operator==(const ResourceContent&, const ResourceContent&) = default;
};

struct TextContent {
  std::string text;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};

struct ImageContent {
  std::string data;
  std::string mimeType;
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

struct AudioContent {
  std::string data;
  std::string mimeType;
  friend bool operator==(const AudioContent&, const AudioContent&) = default;
};

struct EmbeddedResource {
  ResourceContent resource;
  friend bool operator==(const EmbeddedResource&, const EmbeddedResource&) = default;
};

// Tagged by "type": "text", "image", "audio" or "resource".
using ContentItem = std::variant<TextContent, ImageContent, AudioContent, EmbeddedResource>;

struct ToolCallResult {
  std::vector<ContentItem> content;
  bool isError = false;
  friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
};

inline auto json_schema(util::json::Tag<ToolAnnotations>) {
  namespace j = util::json;
  return j::record<ToolAnnotations>("ToolAnnotations", j::optional("title", &ToolAnnotations::title),
                                    j::defaulted("readOnlyHint", &ToolAnnotations::readOnlyHint),
                                    j::defaulted("destructiveHint", &ToolAnnotations::destructiveHint),
                                    j::defaulted("idempotentHint", &ToolAnnotations::idempotentHint),
                                    j::defaulted("openWorldHint", &ToolAnnotations::openWorldHint));
}
inline auto json_schema(util::json::Tag<ToolDefinition>) {
  namespace j = util::json;
  return j::record<ToolDefinition>("ToolDefinition", j::required("name", &ToolDefinition::name),
                                   j::optional("description", &ToolDefinition::description),
                                   j::required("inputSchema", &ToolDefinition::inputSchema),
                                   j::optional("annotations", &ToolDefinition::annotations));
}
inline auto json_schema(util::json::Tag<ToolsListResult>) {
  namespace j = util::json;
  return j::record<ToolsListResult>("ToolsListResult", j::required("tools", &ToolsListResult::tools),
                                    j::optional("nextCursor", &ToolsListResult::nextCursor));
}
inline auto json_schema(util::json::Tag<ToolCallParams>) {
  namespace j = util::json;
  return j::record<ToolCallParams>("ToolCallParams", j::required("name", &ToolCallParams::name),
                                   j::defaulted("arguments", &ToolCallParams::arguments));
}
inline auto json_schema(util::json::Tag<ResourceContent>) {
  namespace j = util::json;
  return j::record<ResourceContent>("ResourceContent", j::required("uri", &ResourceContent::uri),
                                    j::optional("mimeType", &ResourceContent::mimeType),
                                    j::optional("text", &ResourceContent::text),
                                    j::optional("blob", &ResourceContent::blob));
}
inline auto json_schema(util::json::Tag<TextContent>) {
  namespace j = util::json;
  return j::record<TextContent>("TextContent", j::required("text", &TextContent::text));
}
inline auto json_schema(util::json::Tag<ImageContent>) {
  namespace j = util::json;
  return j::record<ImageContent>("ImageContent", j::required("data", &ImageContent::data),
                                 j::required("mimeType", &ImageContent::mimeType));
}
inline auto json_schema(util::json::Tag<AudioContent>) {
  namespace j = util::json;
  return j::record<AudioContent>("AudioContent", j::required("data", &AudioContent::data),
                                 j::required("mimeType", &AudioContent::mimeType));
}
inline auto json_schema(util::json::Tag<EmbeddedResource>) {
  namespace j = util::json;
  return j::record<EmbeddedResource>("EmbeddedResource", j::required("resource", &EmbeddedResource::resource));
}
inline auto json_schema(util::json::Tag<ContentItem>) {
  return util::json::tagged_union<ContentItem>("ContentItem", "type", "text", "image", "audio", "resource");
}
inline auto json_schema(util::json::Tag<ToolCallResult>) {
  namespace j = util::json;
  return j::record<ToolCallResult>("ToolCallResult", j::required("content", &ToolCallResult::content),
                                   j::defaulted("isError", &ToolCallResult::isError));
}

// Writes a result or item as its dynamic value (`util::json::to_value`) writes, keys
// ascending, without building that value for a text item: every relayed call passes its
// result on as text.
void write_as_value(util::json::Sink& out, const ContentItem& item);
void write_as_value(util::json::Sink& out, const ToolCallResult& result);

}  // namespace quorvel::core::mcp::types

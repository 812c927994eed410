/*
 * Streams tool results and content items straight to the sink, building a dynamic value only for
 * items that aren't text.
 */
#include "mcp/types/tools.hpp"

namespace quorvel::core::mcp::types {

void write_as_value(util::json::Sink& out, const ContentItem& item) {
  if (const auto* t = std::get_if<TextContent>(&item)) {
    out.begin_object();
    // "text" goes before "type" to match the ascending key order of to_value, as "content"
    // precedes "isError" below.
    out.key("text");
    out.string(t->text);
    out.key("type");
    out.string("text");
    out.end_object();
    return;
  }
  out.value(util::json::to_value(item));
}

void write_as_value(util::json::Sink& out, const ToolCallResult& result) {
  out.begin_object();
  out.key("content");
  out.begin_array();
  for (const auto& item : result.content) write_as_value(out, item);
  out.end_array();
  out.key("isError");
  out.boolean(result.isError);
  out.end_object();
}

}  // namespace quorvel::core::mcp::types

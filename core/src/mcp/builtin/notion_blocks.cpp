/*
 * Turns a Notion block into text by reading its "type" and then the member named after that type,
 * where Notion keeps the block's content. Lookups go through member_ptr, and a value is converted
 * after its JSON type has been tested, so malformed input yields empty text rather than an
 * exception.
 */
#include "mcp/builtin/notion_blocks.hpp"

#include <string_view>

namespace quorvel::core::mcp::builtin {

using util::json::Json;

namespace {

// The pointer refers into object and is valid as long as object is.
const Json* member_ptr(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The "plain_text" strings of the type object's "rich_text" array, joined with nothing.
std::string rich_text_of(const Json* type_object) {
  std::string out;
  const Json* pieces = type_object == nullptr ? nullptr : member_ptr(*type_object, "rich_text");
  if (pieces == nullptr || !pieces->is_array()) return out;
  for (const Json& piece : *pieces) {
    const Json* t = member_ptr(piece, "plain_text");
    if (t != nullptr && t->is_string()) out += t->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace

std::string notion_block_to_text(const Json& block) {
  const Json* type_value = member_ptr(block, "type");
  const std::string type = type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "";
  // Returned early because a divider has no text to collect.
  if (type == "divider") return "---";
  const Json* own = type.empty() ? nullptr : member_ptr(block, type);
  std::string text = rich_text_of(own);

  if (type == "paragraph") return text;
  if (type == "heading_1") return "# " + text;
  if (type == "heading_2") return "## " + text;
  if (type == "heading_3") return "### " + text;
  if (type == "bulleted_list_item") return "- " + text;
  // The block does not carry its position, so each item is numbered 1; Markdown renderers count on
  // from there.
  if (type == "numbered_list_item") return "1. " + text;
  if (type == "quote") return "> " + text;
  if (type == "to_do") {
    const Json* checked = own == nullptr ? nullptr : member_ptr(*own, "checked");
    const bool ticked = checked != nullptr && checked->is_boolean() && checked->get<bool>();
    return std::string(ticked ? "[x] " : "[ ] ") + text;
  }
  if (type == "code") {
    const Json* lang = own == nullptr ? nullptr : member_ptr(*own, "language");
    std::string language = lang != nullptr && lang->is_string() ? lang->get<std::string>() : "";
    return "```" + language + "\n" + text + "\n```";
  }
  // Text of other types is dropped. A block without a type gives "[ 블록]".
  return "[" + type + " 블록]";
}

}  // namespace quorvel::core::mcp::builtin

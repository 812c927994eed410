/*
 * Wraps a string in the smallest ADF document and gathers text back by walking two fixed levels of
 * `content`, where a wrong shape yields less text instead of an error.
 */
#include "mcp/builtin/adf.hpp"

namespace quorvel::core::mcp::builtin {

using util::json::Json;

Json text_to_adf(std::string_view text) {
  Json text_node = Json::object();
  text_node["type"] = "text";
  text_node["text"] = std::string(text);
  Json paragraph = Json::object();
  paragraph["type"] = "paragraph";
  paragraph["content"] = Json::array({std::move(text_node)});
  Json doc = Json::object();
  doc["type"] = "doc";
  doc["version"] = 1;
  doc["content"] = Json::array({std::move(paragraph)});
  return doc;
}

namespace {

// Null stands for a non-object, a missing key and a non-array alike, so callers need one check.
// The pointer refers into `node`.
const Json* content_array(const Json& node) {
  if (!node.is_object()) return nullptr;
  auto it = node.find("content");
  if (it == node.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

std::string extract_adf_text(const Json& document) {
  std::string out;
  bool first = true;
  const Json* blocks = content_array(document);
  if (blocks == nullptr) return out;
  for (const Json& block : *blocks) {
    const Json* inlines = content_array(block);
    if (inlines == nullptr) continue;
    for (const Json& node : *inlines) {
      if (!node.is_object()) continue;
      auto t = node.find("text");
      if (t == node.end() || !t->is_string()) continue;
      // The flag, not an empty `out`, decides on the separator, so the texts "" and "a" join to
      // "\na".
      if (!first) out += '\n';
      out += t->get_ref<const std::string&>();
      first = false;
    }
  }
  return out;
}

}  // namespace quorvel::core::mcp::builtin

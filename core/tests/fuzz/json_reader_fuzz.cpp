// Any byte sequence: the reader returns a value or an error, never crashes, never
// recurses without bound; what it accepts is written back as text that reads again
// as the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <vector>

#include "mcp/types/initialize.hpp"
#include "mcp/types/jsonrpc.hpp"
#include "mcp/types/prompts.hpp"
#include "mcp/types/resources.hpp"
#include "mcp/types/server.hpp"
#include "mcp/types/tools.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_writer.hpp"

namespace json = quorvel::core::util::json;
namespace types = quorvel::core::mcp::types;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads T from the parsed text (repeated fields refused) and from the plain value; what
// is read is written as text that reads again.
template <class T>
void record(const json::Document& doc) {
  T from_text{};
  bool text_ok = bool(json::read_value(json::Input(doc.root, false, &doc.duplicates), from_text));
  auto from_value = json::from_value<T>(doc.root);
  // Text reads also refuse repeated fields, so they may fail where value reads pass.
  if (text_ok) check(from_value && json::write(from_text) == json::write(*from_value));
  if (from_value) {
    std::string out = json::write(*from_value);
    check(bool(json::read<T>(out)));
    check(bool(json::parse(json::write_pretty(*from_value))));
    (void)json::to_value(*from_value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Foreign bytes as a string member: written lossily, always valid JSON.
  check(bool(json::parse(json::write(std::string(text)))));

  auto doc = json::parse_document(text);
  if (!doc) return 0;
  const json::Json& value = doc->root;
  std::string compact = json::dump(value);
  auto again = json::parse(compact);
  check(again && *again == value && json::dump(*again) == compact);
  auto pretty = json::parse(json::dump_pretty(value));
  check(pretty && *pretty == value);

  record<types::JsonRpcRequest>(*doc);
  record<types::JsonRpcResponse>(*doc);
  record<types::JsonRpcNotification>(*doc);
  record<types::JsonRpcId>(*doc);
  record<types::InitializeResult>(*doc);
  record<types::ToolsListResult>(*doc);
  record<types::ToolCallParams>(*doc);
  record<types::ToolCallResult>(*doc);
  record<types::PromptsListResult>(*doc);
  record<types::PromptGetParams>(*doc);
  record<types::PromptGetResult>(*doc);
  record<types::ResourcesListResult>(*doc);
  record<types::ResourceReadResult>(*doc);
  record<std::vector<types::McpServerConfig>>(*doc);
  // A response's result read as the client hub reads it.
  if (auto resp = json::from_value<types::JsonRpcResponse>(value); resp && resp->result) {
    (void)json::from_value<types::ToolsListResult>(std::move(*resp->result));
  }
  return 0;
}

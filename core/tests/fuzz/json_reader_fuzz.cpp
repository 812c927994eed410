// Any byte sequence: the reader returns a value or an error, never crashes, never
// recurses without bound; what it accepts is written back as text that reads again
// as the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/types/jsonrpc.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_writer.hpp"

namespace json = quorvel::core::util::json;
namespace types = quorvel::core::mcp::types;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads T from the text and from the parsed value; both must agree, and what is written
// must read again.
template <class T>
void record(std::string_view text, const quorvel::core::util::Expected<json::Json>& value) {
  auto from_text = json::read<T>(text);
  if (value) {
    auto from_value = json::from_value<T>(*value);
    // Text reads also refuse repeated fields, so they may fail where value reads pass.
    if (from_text) check(from_value && json::write(*from_text) == json::write(*from_value));
  } else {
    check(!from_text);
  }
  if (from_text) {
    std::string out = json::write(*from_text);
    check(bool(json::read<T>(out)));
    check(bool(json::parse(json::write_pretty(*from_text))));
    (void)json::to_value(*from_text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (value) {
    std::string compact = json::dump(*value);
    auto again = json::parse(compact);
    check(again && *again == *value && json::dump(*again) == compact);
    auto pretty = json::parse(json::dump_pretty(*value));
    check(pretty && *pretty == *value);
  }
  // Foreign bytes as a string member: written lossily, always valid JSON.
  check(bool(json::parse(json::write(std::string(text)))));

  record<types::JsonRpcRequest>(text, value);
  record<types::JsonRpcResponse>(text, value);
  record<types::JsonRpcNotification>(text, value);
  record<types::JsonRpcId>(text, value);
  return 0;
}

// A server writes arbitrary bytes: each line gets a kind without a crash; white space
// around it changes nothing; a response or notification written back as a line reads
// again as the same message.
#include "mcp/transport/stdio_line.hpp"
#include "util/json_writer.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace sl = quorvel::core::mcp::transport::stdio_line;
namespace uj = quorvel::core::util::json;
namespace types = quorvel::core::mcp::types;

void check(bool ok) {
  if (!ok) std::abort();
}

// The kind and its content, comparable.
std::string describe(const sl::Line& l) {
  if (auto* r = std::get_if<sl::ServerRequest>(&l)) return "request " + r->id.to_text() + " " + r->method;
  if (auto* r = std::get_if<types::JsonRpcResponse>(&l)) return "response " + uj::write(*r);
  if (auto* n = std::get_if<types::JsonRpcNotification>(&l)) return "notification " + uj::write(*n);
  if (auto* u = std::get_if<sl::Unknown>(&l)) return "unknown " + u->text;
  return std::holds_alternative<sl::Blank>(l) ? "blank" : "invalid";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const sl::Line line = sl::classify(raw);
  check(std::holds_alternative<sl::InvalidUtf8>(line) == !quorvel::core::util::is_valid_utf8(raw));
  if (std::holds_alternative<sl::InvalidUtf8>(line)) return 0;

  const std::string padded = " \t\u00a0" + std::string(raw) + "\r\n";
  check(describe(sl::classify(padded)) == describe(line));
  if (auto* u = std::get_if<sl::Unknown>(&line)) check(!u->text.empty() && u->text.size() <= raw.size());

  if (auto* r = std::get_if<types::JsonRpcResponse>(&line)) {
    check(describe(sl::classify(uj::write(*r) + "\n")) == describe(line));
  } else if (auto* n = std::get_if<types::JsonRpcNotification>(&line)) {
    check(describe(sl::classify(uj::write(*n) + "\n")) == describe(line));
  }
  return 0;
}

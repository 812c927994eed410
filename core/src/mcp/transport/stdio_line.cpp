/*
 * Classifies a line in stages where the first match wins: UTF-8 check, trimming, JSON parsing,
 * then typed conversions, with the trimmed text kept as the fallback.
 */
#include "mcp/transport/stdio_line.hpp"

#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvel::core::mcp::transport::stdio_line {

namespace uj = util::json;

Line classify(std::string_view raw) {
  if (!util::is_valid_utf8(raw)) return InvalidUtf8{};
  std::string_view line = util::trim_unicode_space(raw);
  if (line.empty()) return Blank{};
  auto parsed = uj::parse(line);
  if (parsed && parsed->is_object()) {
    const uj::Json& v = *parsed;
    auto m = v.find("method");
    auto idv = v.find("id");
    if (m != v.end() && m->is_string() && idv != v.end()) {
      // An id that does not convert is no error here: control falls through, and the same object
      // is still tried as a response, then as a notification.
      if (auto id = uj::from_value<types::JsonRpcId>(*idv)) return ServerRequest{std::move(*id), m->get<std::string>()};
    }
    if (auto resp = uj::from_value<types::JsonRpcResponse>(v)) return std::move(*resp);
    if (auto note = uj::from_value<types::JsonRpcNotification>(v)) return std::move(*note);
  }
  return Unknown{std::string(line)};
}

}  // namespace quorvel::core::mcp::transport::stdio_line

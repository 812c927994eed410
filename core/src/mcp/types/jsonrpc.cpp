/*
 * Builds JSON-RPC 2.0 messages, reads and writes their ids, and words the error texts. The
 * factories fill in the version themselves, so callers pass only what varies. Ids go through
 * json_read and json_write, which keep integers and strings apart; to_text goes through the
 * writer, and answer_id uses the reader on the one member it cuts out of a message.
 */
#include "mcp/types/jsonrpc.hpp"

#include <fmt/format.h>

#include <array>

#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace quorvel::core::mcp::types {

namespace {
constexpr std::string_view kVersion = "2.0";
constexpr std::size_t kMethodExcerptBytes = 128;
}

util::json::Status json_read(const util::json::Input& in, JsonRpcId& out) {
  const Json& v = in.value();
  // Tested first because is_number_integer also holds for unsigned values. 9223372036854775808
  // fits uint64_t but not int64_t, so it falls through to the error instead of wrapping to a
  // negative id.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (std::in_range<std::int64_t>(u)) {
      out = JsonRpcId(static_cast<std::int64_t>(u));
      return {};
    }
  } else if (v.is_number_integer()) {
    out = JsonRpcId(v.get<std::int64_t>());
    return {};
  } else if (v.is_string()) {
    out = JsonRpcId(in.take_string());
    return {};
  }
  return util::unexpected("data did not match any variant of untagged enum JsonRpcId");
}

void json_write(util::json::Sink& out, const JsonRpcId& id) {
  if (id.is_integer()) {
    out.integer(id.integer());
  } else {
    out.string(id.string());
  }
}

std::string JsonRpcId::to_text() const { return util::json::write(*this); }

JsonRpcRequest JsonRpcRequest::make(std::int64_t id, std::string method, std::optional<Json> params) {
  return JsonRpcRequest{std::string(kVersion), JsonRpcId(id), std::move(method), std::move(params)};
}

JsonRpcResponse JsonRpcResponse::success(JsonRpcId id, Json result) {
  // Values are positional, in the declared member order: result filled, error empty.
  return JsonRpcResponse{std::string(kVersion), std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse JsonRpcResponse::failure(JsonRpcId id, std::int64_t code, std::string message) {
  return JsonRpcResponse{std::string(kVersion), std::move(id), std::nullopt,
                         JsonRpcError{code, std::move(message), std::nullopt}};
}

JsonRpcNotification JsonRpcNotification::make(std::string method, std::optional<Json> params) {
  return JsonRpcNotification{std::string(kVersion), std::move(method), std::move(params)};
}

namespace error_text {
// An excerpt: the method is the agent's text.
std::string method_not_found(std::string_view method) {
  return fmt::format("Method not found: {}", util::utf8_excerpt(method, kMethodExcerptBytes));
}
std::string unsupported_method(std::string_view method) { return fmt::format("지원하지 않는 메서드: {}", method); }
std::string invalid_params(std::string_view reader_error) { return fmt::format("잘못된 파라미터: {}", reader_error); }
std::string resource_read_failed(std::string_view routing_error) {
  return fmt::format("리소스 읽기 실패: {}", routing_error);
}
}  // namespace error_text

std::optional<JsonRpcId> answer_id(std::string_view message) {
  // This order fixes the slots below: found[0] is the method, found[1] the id.
  // {"id":7,"result":{}} yields 7; {"id":7,"method":"x"} yields nothing.
  static constexpr std::array<std::string_view, 2> kKeys = {"method", "id"};
  std::array<std::optional<std::string_view>, 2> found;
  if (!util::json::member_texts(message, kKeys, found) || found[0] || !found[1]) return std::nullopt;
  auto value = util::json::parse(*found[1]);
  if (!value) return std::nullopt;
  // An id of null, true or 1.5 matches neither variant, so the message counts as no answer.
  auto id = util::json::from_value<JsonRpcId>(*value);
  if (!id) return std::nullopt;
  return std::move(*id);
}

}  // namespace quorvel::core::mcp::types

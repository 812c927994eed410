/*
 * Answers JSON-RPC requests inside the process by comparing the method name: the server info and
 * tool list come from the handler, prompt and resource lists are default-constructed results, and
 * tools/call runs the handler's tool. An unsupported method or a failed tool is still a delivered
 * answer, a response holding a JSON-RPC error. Only tools/call params that cannot be decoded make
 * send_request itself fail.
 */
#include "mcp/transport/builtin.hpp"

#include "mcp/types/prompts.hpp"
#include "mcp/types/resources.hpp"
#include "util/json_record.hpp"

namespace quorvel::core::mcp::transport {

namespace asio = boost::asio;
namespace uj = util::json;
using util::unexpected;

std::string BuiltinHandlerError::display() const {
  switch (kind) {
    case Kind::UnknownTool: return "알 수 없는 도구: " + message;
    case Kind::InvalidArgs: return "잘못된 인자: " + message;
    case Kind::Api: return "API 호출 실패: " + message;
    case Kind::AuthRequired: return "인증 필요: " + message;
    case Kind::Internal: return "내부 에러: " + message;
  }
  return {};
}

std::string BuiltinTransportError::display() const {
  switch (kind) {
    case Kind::Handler: return "핸들러 에러: " + text;
    case Kind::Serialization: return "직렬화 에러: " + text;
    case Kind::UnsupportedMethod: return "지원하지 않는 메서드: " + text;
  }
  return {};
}

asio::awaitable<util::Expected<types::JsonRpcResponse, BuiltinTransportError>> BuiltinTransport::send_request(
    types::JsonRpcRequest request) {
  // The copy keeps the handler alive while the coroutine is suspended, even if the transport is
  // destroyed in the meantime.
  std::shared_ptr<BuiltinHandler> handler = handler_;
  const std::string& m = request.method;
  if (m == "initialize") co_return types::JsonRpcResponse::success(request.id, uj::to_value(handler->server_info()));
  if (m == "tools/list") {
    types::ToolsListResult page{handler->list_tools(), std::nullopt};
    co_return types::JsonRpcResponse::success(request.id, uj::to_value(page));
  }
  if (m == "prompts/list") {
    co_return types::JsonRpcResponse::success(request.id, uj::to_value(types::PromptsListResult{}));
  }
  if (m == "resources/list") {
    co_return types::JsonRpcResponse::success(request.id, uj::to_value(types::ResourcesListResult{}));
  }
  if (m != "tools/call") {
    co_return types::JsonRpcResponse::failure(request.id, types::error_code::method_not_found,
                                              types::error_text::unsupported_method(m));
  }
  // Absent params are decoded as JSON null, so from_value decides whether they are acceptable.
  // Only params is moved from; m and request.id stay usable.
  types::Json params = request.params ? std::move(*request.params) : types::Json(nullptr);
  auto call = uj::from_value<types::ToolCallParams>(std::move(params));
  if (!call) co_return unexpected(BuiltinTransportError{BuiltinTransportError::Kind::Serialization, call.error()});
  std::string name = std::move(call->name);
  ToolArguments args = std::move(call->arguments);
  auto calling = call_tool(std::move(name), std::move(args));
  auto result = co_await std::move(calling);
  if (!result) co_return types::JsonRpcResponse::failure(request.id, result.error().code, result.error().message);
  co_return types::JsonRpcResponse::success(request.id, uj::to_value(*result));
}

asio::awaitable<util::Expected<types::ToolCallResult, types::JsonRpcError>> BuiltinTransport::call_tool(
    std::string name, ToolArguments arguments) {
  std::shared_ptr<BuiltinHandler> handler = handler_;
  auto calling = handler->call_tool(std::move(name), std::move(arguments));
  auto result = co_await std::move(calling);
  if (!result) {
    // The handler error's kind survives only in the text: every kind gets the same code, so an
    // UnknownTool error with message x arrives as builtin_tool_failed with "알 수 없는 도구: x".
    co_return unexpected(types::JsonRpcError{types::error_code::builtin_tool_failed, result.error().display(), std::nullopt});
  }
  co_return std::move(*result);
}

}  // namespace quorvel::core::mcp::transport

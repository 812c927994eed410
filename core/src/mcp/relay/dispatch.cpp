/*
 * Turns one POST body into one JSON-RPC answer. `handle_post` reads and parses the body,
 * `dispatch` picks the handler by method name, and the handler's `RpcOutcome` becomes an error, a
 * value or a shared text in the answer. The three list methods go through `list_once`, which keeps
 * the finished JSON in a cache of the relay state. Prompt and resource calls hold the registry
 * only while they look up the server, and tool calls are passed on to the gate.
 */
#include "mcp/relay/dispatch.hpp"

#include "mcp/types/prompts.hpp"
#include "mcp/types/resources.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/peer_limits.hpp"
#include "util/utf8.hpp"

#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::core::mcp::relay {

namespace asio = boost::asio;
using util::json::Json;

// `limit` is printed as given, so pass the number that was enforced: with 8, SessionApprovals
// answers "(최대 8건)" and records "(8건)". Only the two approval bounds use `tool` and fill
// `details`.
Refusal refusal(peer::Bound bound, std::size_t limit, std::string_view tool) {
  const std::string n = std::to_string(limit);
  switch (bound) {
    case peer::Bound::SessionRequests: return {429, 0, "이 세션의 동시 요청이 너무 많습니다", {}};
    case peer::Bound::RelayConnections: return {429, 0, "릴레이의 동시 요청이 너무 많습니다", {}};
    case peer::Bound::ToolNameBytes:
      return {200, types::error_code::invalid_params, "도구 이름이 너무 깁니다 (최대 " + n + "바이트)", {}};
    case peer::Bound::SessionApprovals:
      return {200, types::error_code::tool_call_refused,
              "승인을 기다리는 도구 호출이 너무 많습니다 (최대 " + n + "건): " + std::string(tool),
              "승인 대기 한도 초과 (" + n + "건)"};
    case peer::Bound::RelayApprovals:
      return {200, types::error_code::tool_call_refused,
              "릴레이 전체에 승인을 기다리는 도구 호출이 너무 많습니다 (최대 " + n + "건): " + std::string(tool),
              "릴레이 승인 대기 한도 초과 (" + n + "건)"};
    default: return {500, types::error_code::internal_error, relay_text::kInternalError, {}};
  }
}

namespace {

util::log::Logger& dispatch_logger() { return util::log::Logger::get("quorvel_core::mcp::relay"); }

RpcOutcome rpc_error(std::int64_t code, std::string message) {
  return util::unexpected(RpcError{code, std::move(message)});
}

// Takes no params: every agent is told the same protocol version, whatever it asked for. With
// `listChanged` false an agent gets no notice of a change and has to ask for the list again.
Json initialize_result() {
  return Json{
      {"protocolVersion", relay_text::kProtocolVersion},
      {"capabilities",
       {{"prompts", {{"listChanged", false}}},
        {"resources", {{"listChanged", false}, {"subscribe", false}}},
        {"tools", {{"listChanged", false}}}}},
      {"serverInfo", {{"name", relay_text::kServerName}, {"version", relay_text::kServerVersion}}},
      {"instructions", relay_text::kInstructions},
  };
}

// One text for every agent while the lists stay, as to_value of the list result of all
// running servers would be written, item by item from the clients' own lists: `key` is
// the result's one member, `stamp_of` a client's stamp of that list, and
// `each(registry, write)` calls write on each item in order. Agents asking at once share
// the text; nobody builds a copy of the lists.
template <class Stamp, class Each>
asio::awaitable<RpcOutcome> list_once(std::shared_ptr<RelayState> state, ListCache& cache, const char* key,
                                      Stamp stamp_of, Each each) {
  // The registry stays held to the end, so the stamps and the items written below describe the
  // same state of the lists.
  auto op = state->registry->lock();
  auto reg = co_await std::move(op);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stamp;
  // One pair per client, compared as a whole: if the stamps were {1,4},{2,7} and the second client
  // now reports {2,8}, the vectors differ and the text is rebuilt. A client that joins or leaves
  // changes the length, which has the same effect.
  for (const auto& [id, c] : reg->clients()) stamp.push_back(stamp_of(*c));
  // Taken after the registry, and nothing below awaits, so this blocking mutex is not held across
  // a suspension.
  std::lock_guard lk(cache.m);
  if (!cache.text || cache.stamp != stamp) {
    // Dropped before the rebuild: if writing an item throws, the cache is left without a text and
    // the next request builds it again. Answers still being sent keep the old string through their
    // own pointer.
    cache.text.reset();
    util::json::TextWriter w;
    w.begin_object();
    w.key(key);
    w.begin_array();
    each(*reg, [&w](const auto& item) { w.value(util::json::to_value(item)); });
    w.end_array();
    w.end_object();
    cache.text = std::make_shared<const std::string>(w.take());
    cache.stamp = std::move(stamp);
  }
  co_return RpcResult::shared_text(cache.text);
}

// Not a coroutine itself: it returns the awaitable of `list_once`, which holds its own copy of
// `state` while it works on the cache.
asio::awaitable<RpcOutcome> tools_list(std::shared_ptr<RelayState> state) {
  return list_once(
      state, *state->tool_list, "tools", [](const client::McpClient& c) { return c.tools_stamp(); },
      [](const registry::McpRegistry& reg, const auto& write) {
        reg.for_each_offered_tool([&write](const std::string&, const types::ToolDefinition& t) { write(t); });
      });
}

asio::awaitable<RpcOutcome> prompts_list(std::shared_ptr<RelayState> state) {
  return list_once(
      state, *state->prompt_list, "prompts", [](const client::McpClient& c) { return c.prompts_stamp(); },
      [](const registry::McpRegistry& reg, const auto& write) {
        reg.for_each_prompt([&write](const std::string&, const types::PromptDefinition& p) { write(p); });
      });
}

asio::awaitable<RpcOutcome> resources_list(std::shared_ptr<RelayState> state) {
  return list_once(
      state, *state->resource_list, "resources", [](const client::McpClient& c) { return c.resources_stamp(); },
      [](const registry::McpRegistry& reg, const auto& write) {
        reg.for_each_resource([&write](const std::string&, const types::ResourceDefinition& r) { write(r); });
      });
}

asio::awaitable<RpcOutcome> prompts_get(std::shared_ptr<RelayState> state, std::optional<Json> params) {
  if (!params) co_return rpc_error(types::error_code::invalid_params, std::string(types::error_text::params_required));
  auto decoded = util::json::from_value<types::PromptGetParams>(*params);
  if (!decoded) co_return rpc_error(types::error_code::invalid_params, types::error_text::invalid_params(decoded.error()));
  // The registry is held only to find the server (the call itself runs without it).
  auto lock = state->registry->lock();
  auto reg = co_await std::move(lock);
  auto op = router::McpRouter::get_prompt(*reg, std::move(decoded->name), std::move(decoded->arguments));
  // Released before the await, or a slow server would keep the registry locked and hold up every
  // list and lookup meanwhile.
  reg.unlock();
  auto r = co_await std::move(op);
  // Excerpts: the name or address, and the server's error, are peers' texts.
  if (!r) co_return rpc_error(types::error_code::internal_error, "프롬프트 가져오기 실패: " + util::utf8_excerpt(r.error().display()));
  co_return util::json::to_value(*r);
}

asio::awaitable<RpcOutcome> resources_read(std::shared_ptr<RelayState> state, std::optional<Json> params) {
  if (!params) co_return rpc_error(types::error_code::invalid_params, std::string(types::error_text::params_required));
  auto decoded = util::json::from_value<types::ResourceReadParams>(*params);
  if (!decoded) co_return rpc_error(types::error_code::invalid_params, types::error_text::invalid_params(decoded.error()));
  auto lock = state->registry->lock();
  auto reg = co_await std::move(lock);
  auto op = router::McpRouter::read_resource(*reg, std::move(decoded->uri));
  // Same order as in `prompts_get`: look up, unlock, then wait for the server.
  reg.unlock();
  auto r = co_await std::move(op);
  if (!r) {
    co_return rpc_error(types::error_code::resource_read_failed,
                        types::error_text::resource_read_failed(util::utf8_excerpt(r.error().display())));
  }
  co_return util::json::to_value(*r);
}

// One request by its method. "ping" is answered here too: every MCP peer must answer it
// (clients use it to check the connection).
asio::awaitable<RpcOutcome> dispatch(std::shared_ptr<RelayState> state, std::string method,
                                     std::optional<Json> params, std::string session_id, Caller* caller) {
  if (method == "initialize") co_return initialize_result();
  if (method == "ping") co_return Json::object();
  if (method == "tools/list") {
    auto op = tools_list(state);
    co_return co_await std::move(op);
  }
  if (method == "tools/call") {
    // A name no server may offer is refused before the gate: it would reach every record,
    // card and log line of the call.
    if (params && params->is_object()) {
      auto name = params->find("name");
      // `size()` counts bytes, not characters: a Hangul syllable takes three in UTF-8, so 10 of
      // them count as 30. A name of exactly the limit passes, and a missing or non-string name is
      // left to `handle_tools_call`.
      if (name != params->end() && name->is_string() && name->get_ref<const std::string&>().size() > peer::kToolNameBytes) {
        Refusal r = refusal(peer::Bound::ToolNameBytes, peer::kToolNameBytes);
        co_return rpc_error(r.code, std::move(r.text));
      }
    }
    auto op = handle_tools_call(state, std::move(params), std::move(session_id), caller);
    co_return co_await std::move(op);
  }
  if (method == "prompts/list") {
    auto op = prompts_list(state);
    co_return co_await std::move(op);
  }
  if (method == "prompts/get") {
    auto op = prompts_get(state, std::move(params));
    co_return co_await std::move(op);
  }
  if (method == "resources/list") {
    auto op = resources_list(state);
    co_return co_await std::move(op);
  }
  if (method == "resources/read") {
    auto op = resources_read(state, std::move(params));
    co_return co_await std::move(op);
  }
  // A request whose `method` is missing or not a string also ends here, with an empty name.
  co_return rpc_error(types::error_code::method_not_found, types::error_text::method_not_found(method));
}

}  // namespace

// `body` and `caller` are plain pointers that are not owned here: `body` must live until its read
// is done, `caller` until the whole request has ended.
asio::awaitable<HttpAnswer> handle_post(BodyReader* body, std::shared_ptr<RelayState> state, std::string session_id,
                                        Caller* caller) {
  auto read = body->read();
  auto text = co_await std::move(read);
  if (!text) co_return error_response(400, relay_text::kBodyReadFailed);
  // Started once the body is in, so it times parsing and decoding, not the wait for the agent to
  // send.
  StageClock reading(state->stage_times.get(), StageTimes::Read);

  // A key given twice is not a message the relay reads: which of the two counts would
  // depend on the reader, and the gate must judge exactly what runs.
  auto parsed = util::json::parse_document(*text);
  // {"method":"ping","method":"tools/call"} is refused here. The id has not been decoded yet, so
  // the answer carries null.
  if (!parsed || !parsed->duplicates.empty()) {
    co_return jsonrpc_error_response(std::nullopt, types::error_code::parse_error, types::error_text::parse_error);
  }
  Json& msg = parsed->root;
  std::string method;
  if (msg.is_object()) {
    if (auto m = msg.find("method"); m != msg.end() && m->is_string()) method = m->get<std::string>();
  }
  // The key's presence decides, not its value: {"id":null,"method":"ping"} goes on and is
  // answered, while {"method":"tools/call"} gets 202 and runs nothing.
  if (!msg.is_object() || !msg.contains("id")) co_return accepted_response();

  std::optional<types::JsonRpcId> id;
  // An id that does not decode leaves `id` empty: the request still runs, and its answer carries
  // null.
  if (auto rid = util::json::from_value<types::JsonRpcId>(msg["id"])) id = std::move(*rid);
  std::optional<Json> params;
  // An explicit null counts as absent, so the handlers need only one check for missing params.
  if (auto p = msg.find("params"); p != msg.end() && !p->is_null()) params = std::move(*p);
  reading.stop();

  // Fetched before `state` is moved into `dispatch`, which leaves the pointer here null.
  StageTimes* stages = state->stage_times.get();
  auto run = dispatch(std::move(state), std::move(method), std::move(params), std::move(session_id), caller);
  // Preset to the failure: if the handler throws, the assignment below never happens and this is
  // what the agent gets. The exception's own text goes only to the log.
  RpcOutcome outcome = rpc_error(types::error_code::internal_error, relay_text::kInternalError);
  try {
    outcome = co_await std::move(run);
  } catch (const std::exception& e) {
    // The request fails, not the connection or the relay.
    dispatch_logger().error("요청 처리 중 예외", {{"error", std::string(e.what())}});
  }
  StageClock writing(stages, StageTimes::Write);
  if (!outcome) co_return jsonrpc_error_response(id, outcome.error().code, outcome.error().message);
  // Tested before `value`, which is null in a result made by `shared_text` and would be sent as
  // `"result":null`.
  if (outcome->text) co_return jsonrpc_result_response(id, std::move(outcome->text));
  co_return jsonrpc_result_response(id, outcome->value);
}

}  // namespace quorvel::core::mcp::relay

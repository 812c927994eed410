/*
 * Holds one MCP server connection over a stdio, HTTP, built-in or custom transport and turns each
 * transport's failures into one error type. A connection is built first, then initialize() stores
 * the server's capabilities, and only then do the refresh calls page through the lists those
 * capabilities announce; the state becomes running last. Requests go out through send_request, or
 * through send_request_text where a large answer is read element by element from its text. The
 * mutex mu_ guards status, server info, capabilities, the three lists and their version counters,
 * and it is taken after the awaits, so no lock is held across a suspension.
 */
#include "mcp/client/client.hpp"

#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/peer_limits.hpp"
#include "util/utf8.hpp"

#include <array>
#include <set>

namespace quorvel::core::mcp::client {

namespace asio = boost::asio;
namespace uj = util::json;
using types::Json;
using util::unexpected;

namespace {

util::log::Logger& logger() { return util::log::Logger::get("quorvel_core::mcp::client"); }

McpClientError wrap(const transport::StdioTransportError& e) { return {McpClientError::Kind::Stdio, e.display()}; }
McpClientError wrap(const transport::HttpTransportError& e) {
  // The bound is kept in the error so that a crossed cap stays distinguishable from an ordinary
  // HTTP failure; http_failed tests the same field to decide whether the client stops.
  if (e.bound) return McpClientError::over_limit(*e.bound, e.display());
  return {McpClientError::Kind::Http, e.display()};
}
McpClientError wrap(const transport::BuiltinTransportError& e) { return {McpClientError::Kind::Builtin, e.display()}; }

// The kind of error that shows a bound's crossing.
McpClientError::Kind shown_as(peer::Bound bound) {
  // An HTTP answer that is too long in its head or its message is worded as an HTTP transport
  // error. The other bounds, such as ListPages or ListBytes, read as an unexpected response.
  switch (bound) {
    case peer::Bound::ServerHeadBytes:
    case peer::Bound::ServerMessageBytes: return McpClientError::Kind::Http;
    default: return McpClientError::Kind::UnexpectedResponse;
  }
}

}  // namespace

std::string McpClientError::display() const {
  switch (kind) {
    // Builds a temporary error of the kind shown_as picks and displays that. The recursion is one
    // level deep because shown_as answers just Http or UnexpectedResponse; adding OverLimit as one
    // of its results would make this loop without end.
    case Kind::OverLimit: return McpClientError{shown_as(bound), text}.display();
    case Kind::Stdio: return "트랜스포트 에러 (stdio): " + text;
    case Kind::Http: return "트랜스포트 에러 (http): " + text;
    case Kind::Builtin: return "트랜스포트 에러 (builtin): " + text;
    case Kind::Initialization: return "초기화 실패: " + text;
    case Kind::Server: return "서버 에러 (code=" + std::to_string(code) + "): " + text;
    case Kind::UnexpectedResponse: return "예상치 못한 응답: " + text;
    case Kind::Serialization: return "직렬화 에러: " + text;
  }
  // Reached if kind holds a value that none of the cases name; the text is then empty.
  return {};
}

namespace {
// Atomic because clients may be built on several threads at once. fetch_add gives back the value
// before the addition, so the first client gets serial 1, the next 2.
std::atomic<std::uint64_t> next_serial{1};
}  // namespace

McpClient::McpClient(types::McpServerConfig config, Transport transport)
    : config_(std::move(config)), transport_(std::move(transport)), serial_(next_serial.fetch_add(1)) {}

// Gives the whole JSON-RPC answer as text. Stdio and HTTP hand over the text they received; the
// built-in and custom transports answer with a value, so that is written out as JSON at the end to
// give callers one form to parse.
asio::awaitable<McpClient::Result<std::string>> McpClient::send_request_text(types::JsonRpcRequest request) {
  if (auto* s = std::get_if<transport::StdioTransport>(&transport_)) {
    auto r = co_await s->send_request_text(std::move(request));
    if (!r) co_return unexpected(wrap(r.error()));
    co_return std::move(*r);
  }
  if (auto* h = std::get_if<transport::HttpTransport>(&transport_)) {
    auto r = co_await h->send_request_text(std::move(request));
    if (!r) co_return unexpected(http_failed(r.error()));
    co_return std::move(*r);
  }
  auto r = co_await send_request(std::move(request));
  if (!r) co_return unexpected(std::move(r.error()));
  co_return uj::write(*r);
}

// Parses the text while the array found at path is handed over element by element, then reads what
// remains as the JSON-RPC response. The callbacks keep their own errors in the caller's variables;
// the result here tells just whether the text was JSON and a response. The text must stay intact
// until this returns, since a refusal quotes an excerpt of it.
McpClient::Result<types::JsonRpcResponse> McpClient::read_streamed(
    const std::string& text, std::span<const std::string_view> path, const std::function<void()>& on_array,
    const std::function<bool(Json&&)>& on_element) const {
  // What is not a response fails as the transport's own reading of it would.
  auto refuse = [&](std::string message) -> McpClientError {
    if (std::holds_alternative<transport::HttpTransport>(transport_)) {
      // Uses wrap and not http_failed: a malformed answer fails this one call and leaves the
      // client's status and lists as they are.
      return wrap(transport::HttpTransportError{transport::HttpTransportError::Kind::Parse, message + ": " + util::utf8_excerpt(text), 0});
    }
    return McpClientError::unexpected_response(std::move(message));
  };
  auto rest = uj::parse_streaming(text, path, on_array, on_element);
  if (!rest) return unexpected(refuse(std::move(rest.error())));
  auto resp = uj::from_value<types::JsonRpcResponse>(std::move(*rest));
  if (!resp) return unexpected(refuse(std::move(resp.error())));
  return std::move(*resp);
}

// A server whose answer crossed a cap is not to be trusted with the next call: it stops
// running as a server whose transport ended does.
McpClientError McpClient::http_failed(const transport::HttpTransportError& e) {
  McpClientError wrapped = wrap(e);
  // Clears the lists and sets the failed status before the caller sees the error, so whoever
  // handles it already finds the client stopped.
  if (e.bound) transport_ended(wrapped);
  return wrapped;
}

asio::awaitable<McpClient::Result<types::JsonRpcResponse>> McpClient::send_request(types::JsonRpcRequest request) {
  if (auto* s = std::get_if<transport::StdioTransport>(&transport_)) {
    auto r = co_await s->send_request(std::move(request));
    if (!r) co_return unexpected(wrap(r.error()));
    co_return std::move(*r);
  }
  if (auto* h = std::get_if<transport::HttpTransport>(&transport_)) {
    auto r = co_await h->send_request(std::move(request));
    if (!r) co_return unexpected(http_failed(r.error()));
    co_return std::move(*r);
  }
  if (auto* b = std::get_if<transport::BuiltinTransport>(&transport_)) {
    auto r = co_await b->send_request(std::move(request));
    if (!r) co_return unexpected(wrap(r.error()));
    co_return std::move(*r);
  }
  // The shared pointer is copied into the coroutine frame, which keeps the custom transport alive
  // until its answer arrives.
  std::shared_ptr<CustomTransport> custom = std::get<std::shared_ptr<CustomTransport>>(transport_);
  auto r = co_await custom->send_request(std::move(request));
  co_return r;
}

asio::awaitable<McpClient::Result<void>> McpClient::send_notification(types::JsonRpcNotification notification) {
  if (auto* s = std::get_if<transport::StdioTransport>(&transport_)) {
    auto r = co_await s->send_notification(std::move(notification));
    if (!r) co_return unexpected(wrap(r.error()));
  } else if (auto* h = std::get_if<transport::HttpTransport>(&transport_)) {
    auto r = co_await h->send_notification(std::move(notification));
    if (!r) co_return unexpected(http_failed(r.error()));
  } else if (auto* c = std::get_if<std::shared_ptr<CustomTransport>>(&transport_)) {
    std::shared_ptr<CustomTransport> custom = *c;
    auto r = co_await custom->send_notification(std::move(notification));
    co_return r;
  }
  // Reached after a successful stdio or HTTP send, and also for a built-in transport, for which a
  // notification is dropped and counted as sent.
  co_return Result<void>{};
}

// Turns an error member in a response into a failure of kind Server, with the server's code kept.
// Callers run it before they look at result, so the server's own message wins over a complaint
// that the result is missing.
McpClient::Result<void> McpClient::check_error(const types::JsonRpcResponse& response) {
  // An excerpt: the server's text goes on into answers, records, events and logs.
  if (response.error) {
    return unexpected(McpClientError{McpClientError::Kind::Server, util::utf8_excerpt(response.error->message),
                                     response.error->code});
  }
  return {};
}

// Builds the transport the config names and hands it to connect_over. A built-in config is refused
// here because it needs a handler object, which connect_builtin takes as an argument.
asio::awaitable<McpClient::Result<McpClient::Ptr>> McpClient::connect(asio::any_io_executor ex,
                                                                       types::McpServerConfig config,
                                                                       ClientOptions options) {
  logger().info("MCP 서버 연결 시작", {{"server_id", config.id}, {"name", config.name}});
  // Left empty until a branch has made its transport; each path that fails to make one returns
  // first, so the dereference below has a value.
  std::optional<Transport> transport;
  if (std::holds_alternative<types::StdioTransport>(config.transport)) {
    if (!config.command) co_return unexpected(McpClientError::init("stdio 트랜스포트에 command가 필요합니다"));
    auto t = transport::StdioTransport::spawn(ex, *config.command, config.args, config.env, options.stdio);
    if (!t) co_return unexpected(wrap(t.error()));
    transport.emplace(std::move(*t));
  } else if (auto* h = std::get_if<types::HttpTransport>(&config.transport)) {
    auto t = transport::HttpTransport::create(ex, h->url, options.http);
    if (!t) co_return unexpected(wrap(t.error()));
    transport.emplace(std::move(*t));
  } else {
    const auto& b = std::get<types::BuiltinTransport>(config.transport);
    co_return unexpected(McpClientError::init("내장 트랜스포트 '" + b.handler_id + "'는 connect_builtin()을 사용하세요"));
  }
  auto started = connect_over(std::move(config), std::move(*transport), options.max_list_bytes);
  auto client = co_await std::move(started);
  co_return client;
}

// Takes a ready transport through handshake and listings. The client is handed out if each step
// succeeds and the transport is still up at the end; otherwise the caller gets the first error and
// the client is dropped.
asio::awaitable<McpClient::Result<McpClient::Ptr>> McpClient::connect_over(types::McpServerConfig config,
                                                                            Transport transport,
                                                                            std::size_t max_list_bytes) {
  auto client = std::make_shared<McpClient>(std::move(config), std::move(transport));
  // Set before any listing starts, because each ListBudget copies this bound when it is built.
  client->max_list_bytes_ = max_list_bytes;
  if (auto* s = std::get_if<transport::StdioTransport>(&client->transport_)) {
    // The client owns the transport, which holds this callback. A strong pointer here would make a
    // cycle: the client would never be destroyed, and a failed connect would leave the child
    // process running.
    std::weak_ptr<McpClient> weak = client;
    // Registered before the first request, so an end during the handshake or the listings is
    // recorded in status_ and found by the check further down.
    s->on_end([weak] {
      if (auto c = weak.lock()) c->transport_ended({McpClientError::Kind::Stdio, transport::StdioTransportError::closed().display()});
    });
  }
  // The steps run in a chain: each starts if the one before it succeeded, and step keeps the first
  // error. Capabilities are read after initialize() because it is what stores them.
  auto step = co_await client->initialize();
  if (step) step = co_await client->refresh_tools();
  auto caps = client->capabilities();
  if (step && caps && caps->resources) step = co_await client->refresh_resources();
  if (step && caps && caps->prompts) step = co_await client->refresh_prompts();
  if (!step) co_return unexpected(std::move(step.error()));  // dropping the client kills a stdio child
  bool ended = false;
  {
    std::lock_guard lk(client->mu_);
    // A transport that ended right after the listings leaves nothing to run.
    ended = client->status_.state == types::McpServerStatus::State::error;
    // Testing and setting under one lock leaves no gap: if transport_ended ran earlier, its error
    // state is seen here and kept; if it runs later, it overwrites running. The log reads the
    // lists directly because tools() and its siblings would take mu_, which is already held.
    if (!ended) {
      client->status_ = {types::McpServerStatus::State::running, {}};
      logger().info("MCP 서버 연결 완료", {{"server_id", client->config_.id},
                                           {"tools_count", client->tools_.size()},
                                           {"resources_count", client->resources_.size()},
                                           {"prompts_count", client->prompts_.size()}});
    }
  }
  if (ended) co_return unexpected(McpClientError{McpClientError::Kind::Stdio, transport::StdioTransportError::closed().display()});
  co_return client;
}

// Connects to a handler inside this process. Just tools are listed: resources and prompts are not
// fetched, even when the handler announces them. No end callback is registered either, so the
// state goes straight to running once the tools are in.
asio::awaitable<McpClient::Result<McpClient::Ptr>> McpClient::connect_builtin(
    types::McpServerConfig config, std::shared_ptr<transport::BuiltinHandler> handler) {
  logger().info("내장 MCP 서버 연결 시작", {{"server_id", config.id}, {"name", config.name}});
  auto client = std::make_shared<McpClient>(std::move(config), transport::BuiltinTransport(std::move(handler)));
  auto step = co_await client->initialize();
  if (step) step = co_await client->refresh_tools();
  if (!step) co_return unexpected(std::move(step.error()));
  {
    std::lock_guard lk(client->mu_);
    client->status_ = {types::McpServerStatus::State::running, {}};
    logger().info("내장 MCP 서버 연결 완료", {{"server_id", client->config_.id}, {"tools_count", client->tools_.size()}});
  }
  co_return client;
}

// Performs the MCP handshake: the initialize request, then the stored result, then the initialized
// notification. It must finish before the refresh calls, which return success without asking the
// server anything while capabilities_ is empty.
asio::awaitable<McpClient::Result<void>> McpClient::initialize() {
  types::InitializeParams params{std::string(types::kProtocolVersion),
                                 types::ClientCapabilities{types::RootsCapability{true}, std::nullopt},
                                 types::ClientInfo{std::string(kClientName), std::string(kClientVersion)}};
  int64_t id = take_id();
  auto req = types::JsonRpcRequest::make(id, "initialize", uj::to_value(params));
  auto resp = co_await send_request(std::move(req));
  if (!resp) co_return unexpected(std::move(resp.error()));
  if (resp->error) {
    // An error answer here becomes an initialization failure with the code written into the text,
    // unlike check_error, which keeps kind Server and the code as a number.
    co_return unexpected(McpClientError::init("code=" + std::to_string(resp->error->code) +
                                              ", message=" + util::utf8_excerpt(resp->error->message)));
  }
  if (!resp->result) co_return unexpected(McpClientError::unexpected_response("initialize 응답에 result가 없습니다"));
  auto result = uj::from_value<types::InitializeResult>(std::move(*resp->result));
  if (!result) co_return unexpected(McpClientError::unexpected_response(result.error()));
  // The server's name and version are shown and logged: excerpts.
  for (std::string* text : {&result->serverInfo.name, &result->serverInfo.version}) {
    // Text within the limit is left untouched; a longer one is cut before it is logged or stored,
    // so server_info() gives the cut form too.
    if (text->size() > peer::kErrorExcerptBytes) *text = util::utf8_excerpt(*text);
  }
  logger().info("MCP 서버 초기화 완료", {{"server_name", result->serverInfo.name},
                                         {"server_version", result->serverInfo.version},
                                         {"protocol_version", result->protocolVersion}});
  {
    // Stored before the notification goes out. If sending that fails, the error ends the connect
    // and the stored values go away with the client.
    std::lock_guard lk(mu_);
    server_info_ = result->serverInfo;
    capabilities_ = result->capabilities;
  }
  auto note = types::JsonRpcNotification::make("notifications/initialized");
  auto sent = co_await send_notification(std::move(note));
  if (!sent) co_return unexpected(std::move(sent.error()));
  co_return Result<void>{};
}

namespace {

// The bytes the hub keeps of a resource or a prompt, bounded as a tool's are.
std::size_t kept_bytes(const types::ResourceDefinition& r) {
  // Counts text lengths, not memory used, with an absent field as 0. A uri of 20 bytes, a name of
  // 5, no description and a mimeType of 10 make 35.
  return r.uri.size() + r.name.size() + (r.description ? r.description->size() : 0) +
         (r.mimeType ? r.mimeType->size() : 0);
}
std::size_t kept_bytes(const types::PromptDefinition& p) {
  std::size_t n = p.name.size() + (p.description ? p.description->size() : 0);
  for (const auto& a : p.arguments.value_or(std::vector<types::PromptArgument>{})) {
    n += a.name.size() + (a.description ? a.description->size() : 0);
  }
  return n;
}

McpClientError list_too_large(const std::string& method, std::size_t bound) {
  return McpClientError::over_limit(peer::Bound::ListBytes,
                                    method + " 항목이 모두 " + std::to_string(bound) + "바이트를 넘었습니다");
}

}  // namespace

// Pages, items and bytes (the items kept, and the cursors kept until the list is whole)
// of one list, and the cursors seen. Each check answers the failure, or nothing.
class ListBudget {
 public:
  // The budget lives for one whole listing. For each page the order is next_page, then room_for
  // before each item call, then cursor if another page follows. Throughout, items_ stays within
  // kListItems and bytes_ within max_bytes_, which is what keeps the subtractions in the checks
  // from wrapping below zero.
  ListBudget(std::string method, std::size_t max_bytes) : method_(std::move(method)), max_bytes_(max_bytes) {}

  std::optional<McpClientError> next_page() {
    // Counts requests before they are sent: kListPages pages pass, and the next one is refused
    // without contacting the server.
    if (pages_++ >= peer::kListPages) {
      return McpClientError::over_limit(peer::Bound::ListPages,
                                        method_ + " 페이지가 " + std::to_string(peer::kListPages) + "개를 넘었습니다");
    }
    // Marks where this page begins, so that restart_page can go back to it. The bytes of the
    // cursor that led here are already included and survive such a restart.
    page_items_ = items_;
    page_bytes_ = bytes_;
    return std::nullopt;
  }
  // The page's items so far count for nothing (its array was read again).
  void restart_page() {
    items_ = page_items_;
    bytes_ = page_bytes_;
  }
  std::optional<McpClientError> room_for(std::size_t items) const {
    // Compares with the room left instead of adding, so a huge count cannot overflow. With a limit
    // of 10 and 8 items held, 2 more pass and 3 fail. Nothing is counted here; item() does that.
    if (items > peer::kListItems - items_) {
      return McpClientError::over_limit(peer::Bound::ListItems,
                                        method_ + " 항목이 " + std::to_string(peer::kListItems) + "개를 넘었습니다");
    }
    return std::nullopt;
  }
  // Checks one item against its own limit first and the list's total second, and counts it when
  // both pass. A refused item changes no counter. It does not check the number of items, so
  // room_for has to come first.
  std::optional<McpClientError> item(std::size_t size, std::string_view name) {
    if (size > peer::kListItemBytes) {
      return McpClientError::over_limit(peer::Bound::ListItemBytes, method_ + " 항목 하나가 " +
                                                                        std::to_string(peer::kListItemBytes) +
                                                                        "바이트를 넘었습니다: " + util::utf8_excerpt(name, 128));
    }
    if (size > max_bytes_ - bytes_) return list_too_large(method_, max_bytes_);
    bytes_ += size;
    ++items_;
    return std::nullopt;
  }
  std::optional<McpClientError> cursor(const std::string& next) {
    // Cursors count because seen_ keeps each one until the listing ends. With a bound of 100 and
    // 90 bytes of items held, a cursor of 10 bytes still fits and one of 11 fails.
    if (next.size() > max_bytes_ - bytes_) return list_too_large(method_, max_bytes_);
    bytes_ += next.size();
    // A cursor seen before would repeat the same pages forever.
    if (!seen_.insert(next).second) {
      return McpClientError::unexpected_response(method_ + " 페이지 커서가 반복되었습니다: " + util::utf8_excerpt(next));
    }
    return std::nullopt;
  }

 private:
  std::string method_;
  std::size_t max_bytes_;
  std::size_t pages_ = 0, items_ = 0, bytes_ = 0;
  std::size_t page_items_ = 0, page_bytes_ = 0;
  std::set<std::string> seen_;
};

template <class Page, class Item>
asio::awaitable<McpClient::Result<std::vector<Item>>> McpClient::list_pages(std::string method,
                                                                            std::vector<Item> Page::*member) {
  std::vector<Item> all;
  ListBudget budget(method, max_list_bytes_);
  std::optional<std::string> cursor;
  for (;;) {
    if (auto over = budget.next_page()) co_return unexpected(std::move(*over));
    std::optional<Json> params;
    // The first request goes without params; later ones carry the cursor from the page before.
    if (cursor) params = Json{{"cursor", *cursor}};
    auto req = types::JsonRpcRequest::make(take_id(), method, std::move(params));
    auto resp = co_await send_request(std::move(req));
    if (!resp) co_return unexpected(std::move(resp.error()));
    if (auto e = check_error(*resp); !e) co_return unexpected(std::move(e.error()));
    // A missing result is read as null, which leaves it to the page type's own reading to accept
    // or refuse it.
    Json result = resp->result ? std::move(*resp->result) : Json(nullptr);
    auto read = uj::from_value<Page>(std::move(result));
    if (!read) co_return unexpected(McpClientError::unexpected_response(read.error()));
    auto& items = (*read).*member;
    // The whole page is checked for room before any of its items is counted or moved.
    if (auto over = budget.room_for(items.size())) co_return unexpected(std::move(*over));
    for (auto& it : items) {
      // The item is measured before it is moved into the list; after the move its strings could no
      // longer be counted.
      if (auto over = budget.item(kept_bytes(it), it.name)) co_return unexpected(std::move(*over));
      all.push_back(std::move(it));
    }
    if (!read->nextCursor) break;
    if (auto over = budget.cursor(*read->nextCursor)) co_return unexpected(std::move(*over));
    // Moved after the budget has stored its own copy for spotting repeats.
    cursor = std::move(read->nextCursor);
  }
  co_return all;
}

// As one page of list_pages, but each tool is read on its own from the answer's text, so
// a list of thousands of large schemas is never one dynamic value.
namespace {

// The bytes the hub keeps of a tool.
std::size_t tool_bytes(const types::ToolDefinition& t) {
  std::size_t n = t.name.size() + t.inputSchema.text().size();
  if (t.description) n += t.description->size();
  if (t.annotations && t.annotations->title) n += t.annotations->title->size();
  return n;
}

}  // namespace

// Reads one page and counts it in the caller's budget, which must not be null and on which
// next_page must have been called for this page. The callbacks capture locals by reference; that
// holds because read_streamed runs them to the end without suspending.
asio::awaitable<McpClient::Result<types::ToolsListResult>> McpClient::tools_page(std::optional<std::string> cursor,
                                                                                 ListBudget* budget) {
  std::optional<Json> params;
  if (cursor) params = Json{{"cursor", *cursor}};
  auto req = types::JsonRpcRequest::make(take_id(), "tools/list", std::move(params));
  auto text = co_await send_request_text(std::move(req));
  if (!text) co_return unexpected(std::move(text.error()));
  std::vector<types::ToolDefinition> tools;
  std::optional<std::string> item_error;
  std::optional<McpClientError> over_cap;
  // Tools whose names are over the bound: not offered, only counted for the log.
  std::size_t long_names = 0;
  std::string first_long_name;
  // Runs when the array at result.tools starts. If the answer holds that array twice, the later
  // one replaces the first: tools, errors and budget all go back to the page's start. A name left
  // in first_long_name is harmless, since a count of 0 makes the next long name overwrite it.
  auto on_array = [&] {
    tools.clear();
    budget->restart_page();
    item_error.reset();
    over_cap.reset();
    long_names = 0;
  };
  auto on_tool = [&](Json&& v) {
    // Asks for room before the tool is converted, so a list that is already full costs no more
    // parsing work.
    if ((over_cap = budget->room_for(1))) return false;
    auto tool = uj::from_value<types::ToolDefinition>(std::move(v));
    if (!tool) {
      item_error = std::move(tool.error());
      return false;
    }
    if (tool->name.size() > peer::kToolNameBytes) {
      if (long_names++ == 0) first_long_name = util::utf8_excerpt(tool->name, 128);
      // Returning true goes on with the next tool. A skipped tool uses neither items nor bytes of
      // the budget: of 3 tools with one long name, 2 are kept and counted.
      return true;
    }
    if ((over_cap = budget->item(tool_bytes(*tool), tool->name))) return false;
    tools.push_back(std::move(*tool));
    return true;
  };
  static constexpr std::array<std::string_view, 2> kPath = {"result", "tools"};
  auto resp = read_streamed(*text, kPath, on_array, on_tool);
  // Comes after read_streamed, which may quote the text in its error. The tools are already held
  // as values of their own.
  text->clear();
  // The order of these checks decides which error is reported: unreadable answer, the server's own
  // error, a page of the wrong shape, a bad tool, and last a crossed bound.
  if (!resp) co_return unexpected(std::move(resp.error()));
  if (auto e = check_error(*resp); !e) co_return unexpected(std::move(e.error()));
  Json result = resp->result ? std::move(*resp->result) : Json(nullptr);
  // The record reads "nextCursor" before "tools"; the tools themselves were read above.
  auto page = uj::from_value<types::ToolsListResult>(std::move(result));
  if (!page) co_return unexpected(McpClientError::unexpected_response(page.error()));
  if (item_error) co_return unexpected(McpClientError::unexpected_response(std::move(*item_error)));
  if (over_cap) co_return unexpected(std::move(*over_cap));
  if (long_names > 0) {
    logger().warn("이름이 너무 긴 도구 제외", {{"server_id", config_.id}, {"tools", long_names}, {"first", first_long_name}});
  }
  // Puts the tools gathered by the callback into the page, which otherwise carries just the
  // remaining fields such as nextCursor.
  page->tools = std::move(tools);
  co_return std::move(*page);
}

// Replaces the tool list with a fresh one, gathered fully before the lock is taken. A server
// without the tools capability counts as success and leaves list and version unchanged. A failed
// page returns before the swap, so it never stores a partial list.
asio::awaitable<McpClient::Result<void>> McpClient::refresh_tools() {
  auto caps = capabilities();
  if (!caps || !caps->tools) co_return Result<void>{};
  std::vector<types::ToolDefinition> all;
  ListBudget budget("tools/list", max_list_bytes_);
  std::optional<std::string> cursor;
  for (;;) {
    if (auto over = budget.next_page()) co_return unexpected(std::move(*over));
    auto read = co_await tools_page(cursor, &budget);
    if (!read) co_return unexpected(std::move(read.error()));
    for (auto& t : read->tools) all.push_back(std::move(t));
    if (!read->nextCursor) break;
    if (auto over = budget.cursor(*read->nextCursor)) co_return unexpected(std::move(*over));
    cursor = std::move(read->nextCursor);
  }
  std::lock_guard lk(mu_);
  tools_ = std::move(all);
  // Raised in the same lock as the swap, so tools_stamp() never pairs a new list with its old
  // version. It goes up even when the new list equals the old one.
  ++tools_version_;
  co_return Result<void>{};
}

asio::awaitable<McpClient::Result<void>> McpClient::refresh_resources() {
  auto caps = capabilities();
  if (!caps || !caps->resources) co_return Result<void>{};
  auto list =
      co_await list_pages<types::ResourcesListResult>("resources/list", &types::ResourcesListResult::resources);
  if (!list) co_return unexpected(std::move(list.error()));
  std::lock_guard lk(mu_);
  resources_ = std::move(*list);
  ++resources_version_;
  co_return Result<void>{};
}

asio::awaitable<McpClient::Result<void>> McpClient::refresh_prompts() {
  auto caps = capabilities();
  if (!caps || !caps->prompts) co_return Result<void>{};
  auto list = co_await list_pages<types::PromptsListResult>("prompts/list", &types::PromptsListResult::prompts);
  if (!list) co_return unexpected(std::move(list.error()));
  std::lock_guard lk(mu_);
  prompts_ = std::move(*list);
  ++prompts_version_;
  co_return Result<void>{};
}

namespace {

template <class R>
asio::awaitable<McpClient::Result<R>> one_call(McpClient* c, int64_t id, std::string method, Json params,
                                               std::string missing_text) {
  auto req = types::JsonRpcRequest::make(id, std::move(method), std::move(params));
  auto resp = co_await c->send_request(std::move(req));
  if (!resp) co_return unexpected(std::move(resp.error()));
  if (auto e = McpClient::check_error(*resp); !e) co_return unexpected(std::move(e.error()));
  if (!resp->result) co_return unexpected(McpClientError::unexpected_response(std::move(missing_text)));
  auto read = uj::from_value<R>(std::move(*resp->result));
  if (!read) co_return unexpected(McpClientError::unexpected_response(read.error()));
  co_return std::move(*read);
}

}  // namespace

asio::awaitable<McpClient::Result<types::ToolCallResult>> McpClient::call_tool(std::string name,
                                                                               transport::ToolArguments arguments) {
  // A built-in server takes the call as it is: request and answer as JSON-RPC values
  // would only be built to be taken apart again. Its failure reads as that answer would.
  if (auto* b = std::get_if<transport::BuiltinTransport>(&transport_)) {
    auto call = b->call_tool(std::move(name), std::move(arguments));
    auto r = co_await std::move(call);
    // Same kind as check_error gives for an error answer, so callers need not tell the transports
    // apart. Just the message is moved out, which leaves code readable after it.
    if (!r) co_return unexpected(McpClientError{McpClientError::Kind::Server, std::move(r.error().message), r.error().code});
    co_return std::move(*r);
  }
  types::ToolCallParams p{std::move(name), std::move(arguments)};
  Json params = uj::to_value(p);
  auto r = co_await one_call<types::ToolCallResult>(this, take_id(), "tools/call", std::move(params),
                                                    "tools/call 응답에 result가 없습니다");
  co_return r;
}

// Gives a tool's result as JSON text without building the whole result as one dynamic value. The
// pieces are joined by hand: two items a and b end up as {"content":[a,b],"isError":false}.
asio::awaitable<McpClient::Result<std::shared_ptr<const std::string>>> McpClient::call_tool_text(
    std::string name, transport::ToolArguments arguments) {
  // A built-in server's result is a value already: written once, as call_tool takes it.
  if (auto* b = std::get_if<transport::BuiltinTransport>(&transport_)) {
    auto call = b->call_tool(std::move(name), std::move(arguments));
    auto r = co_await std::move(call);
    if (!r) co_return unexpected(McpClientError{McpClientError::Kind::Server, std::move(r.error().message), r.error().code});
    uj::TextWriter w;
    types::write_as_value(w, *r);
    co_return std::make_shared<const std::string>(w.take());
  }
  types::ToolCallParams p{std::move(name), std::move(arguments)};
  Json params = uj::to_value(p);
  auto req = types::JsonRpcRequest::make(take_id(), "tools/call", std::move(params));
  auto text = co_await send_request_text(std::move(req));
  if (!text) co_return unexpected(std::move(text.error()));

  // Each content item is read and written on its own, into the text the whole result's
  // dynamic value would have given.
  // The result's own text is about as long as the one written: room for that is set
  // aside once, so the text never moves while it grows.
  const std::size_t room = text->size();
  uj::TextWriter items;
  std::optional<std::string> item_error;
  // Starts the output over each time a content array begins, so a repeated array replaces the
  // earlier one and its error instead of adding to them.
  auto on_array = [&] {
    std::string out;
    out.reserve(room);
    out = "{\"content\":";
    items = uj::TextWriter(std::move(out));
    items.begin_array();
    item_error.reset();
  };
  auto on_item = [&](Json&& v) {
    auto item = uj::from_value<types::ContentItem>(std::move(v));
    if (!item) {
      item_error = std::move(item.error());
      // The error waits in item_error until the response is known to carry a result with streamed
      // content; a server error or a missing result is reported ahead of it.
      return false;
    }
    types::write_as_value(items, *item);
    return true;
  };
  static constexpr std::array<std::string_view, 2> kPath = {"result", "content"};
  auto resp = read_streamed(*text, kPath, on_array, on_item);
  text->clear();
  // clear() alone would keep the buffer, so this asks for it to be given back while the written
  // copy of about the same size is still held.
  text->shrink_to_fit();
  if (!resp) co_return unexpected(std::move(resp.error()));
  if (auto e = check_error(*resp); !e) co_return unexpected(std::move(e.error()));
  if (!resp->result) co_return unexpected(McpClientError::unexpected_response("tools/call 응답에 result가 없습니다"));
  // The record reads "content" before "isError": an item's error comes first, provided the
  // content that counts is the array the items came from.
  const auto* content = resp->result->is_object() ? &*resp->result : nullptr;
  auto at = content ? content->find("content") : Json::const_iterator();
  // The streamed array is left empty in the remaining value, since its elements went to on_item.
  // If content is absent, not an array or still has elements, the items written so far do not
  // belong to the final result and must not be used.
  const bool streamed = content && at != content->end() && at->is_array() && at->empty();
  if (streamed && item_error) co_return unexpected(McpClientError::unexpected_response(std::move(*item_error)));
  auto shape = uj::from_value<types::ToolCallResult>(std::move(*resp->result));
  if (!shape) co_return unexpected(McpClientError::unexpected_response(shape.error()));
  // Without streamed content the result is written from the record that was just read, and the
  // partly built text is dropped.
  if (!streamed) co_return std::make_shared<const std::string>(uj::dump(uj::to_value(*shape)));
  items.end_array();
  std::string out = items.take();
  // Closes the object opened in on_array. The leading comma is right even for an empty list,
  // because content is written in any case.
  out += shape->isError ? ",\"isError\":true}" : ",\"isError\":false}";
  co_return std::make_shared<const std::string>(std::move(out));
}

asio::awaitable<McpClient::Result<types::ResourceReadResult>> McpClient::read_resource(std::string uri) {
  types::ResourceReadParams p{std::move(uri)};
  Json params = uj::to_value(p);
  auto r = co_await one_call<types::ResourceReadResult>(this, take_id(), "resources/read", std::move(params),
                                                        "resources/read 응답에 result가 없습니다");
  co_return r;
}

asio::awaitable<McpClient::Result<types::PromptGetResult>> McpClient::get_prompt(
    std::string name, std::map<std::string, std::string> arguments) {
  types::PromptGetParams p{std::move(name), std::move(arguments)};
  Json params = uj::to_value(p);
  auto r = co_await one_call<types::PromptGetResult>(this, take_id(), "prompts/get", std::move(params),
                                                     "prompts/get 응답에 result가 없습니다");
  co_return r;
}

// The stopped state is set before the transport shuts down, because that may report its own end:
// transport_ended then sees stopped and returns, and a wanted stop is not recorded as a failure.
// The lists stay as they were. Built-in and custom transports get no shutdown call here.
asio::awaitable<void> McpClient::disconnect() {
  logger().info("MCP 서버 연결 종료", {{"server_id", config_.id}});
  {
    std::lock_guard lk(mu_);
    status_ = {types::McpServerStatus::State::stopped, {}};
  }
  if (auto* s = std::get_if<transport::StdioTransport>(&transport_)) {
    co_await s->shutdown();
  } else if (auto* h = std::get_if<transport::HttpTransport>(&transport_)) {
    h->shutdown();
  }
}

// Records that the connection was lost: the failed status and empty lists are set under one lock,
// so to_info() never shows a failed server with tools. Server info and capabilities stay. Each
// version goes up, even for a list that was already empty, so holders of an older stamp notice the
// change.
void McpClient::transport_ended(const McpClientError& error) {
  std::lock_guard lk(mu_);
  if (status_.state == types::McpServerStatus::State::stopped) return;
  logger().warn("MCP 서버 연결 끊김", {{"server_id", config_.id}, {"error", error.text}});
  status_ = types::McpServerStatus::failed(error.display());
  tools_.clear();
  ++tools_version_;
  resources_.clear();
  ++resources_version_;
  prompts_.clear();
  ++prompts_version_;
}

bool McpClient::is_running() const {
  std::lock_guard lk(mu_);
  return status_.state == types::McpServerStatus::State::running;
}

// Copies everything under one lock, so status and lists in the answer belong to the same moment.
// Separate calls to status() and tools() could fall on either side of a change.
types::McpServerInfo McpClient::to_info() const {
  std::lock_guard lk(mu_);
  return types::McpServerInfo{config_, status_, server_info_, capabilities_, tools_, resources_, prompts_};
}

std::vector<types::ToolDefinition> McpClient::tools() const {
  std::lock_guard lk(mu_);
  return tools_;
}
// Lets a caller see whether its copy is still current without fetching the list. The serial is
// needed because versions are counted per client: {1, 3} and {2, 3} carry the same version but
// come from different connections.
std::pair<std::uint64_t, std::uint64_t> McpClient::tools_stamp() const {
  std::lock_guard lk(mu_);
  return {serial_, tools_version_};
}
std::pair<std::uint64_t, std::uint64_t> McpClient::resources_stamp() const {
  std::lock_guard lk(mu_);
  return {serial_, resources_version_};
}
std::pair<std::uint64_t, std::uint64_t> McpClient::prompts_stamp() const {
  std::lock_guard lk(mu_);
  return {serial_, prompts_version_};
}
// Adds up the three lists with the same measures the ListBudget uses, so the figures compare.
// Cursors are left out, as they are not kept once a list is whole: 1000 bytes of items and 40 of
// cursors give 1000 here.
std::size_t McpClient::list_bytes() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& t : tools_) n += tool_bytes(t);
  for (const auto& r : resources_) n += kept_bytes(r);
  for (const auto& p : prompts_) n += kept_bytes(p);
  return n;
}
std::vector<types::ResourceDefinition> McpClient::resources() const {
  std::lock_guard lk(mu_);
  return resources_;
}
std::vector<types::PromptDefinition> McpClient::prompts() const {
  std::lock_guard lk(mu_);
  return prompts_;
}
std::optional<types::ServerInfo> McpClient::server_info() const {
  std::lock_guard lk(mu_);
  return server_info_;
}
// Returns a copy, empty until initialize() has stored the server's answer. The refresh calls work
// on such a copy, so they hold no lock while they wait for the server.
std::optional<types::ServerCapabilities> McpClient::capabilities() const {
  std::lock_guard lk(mu_);
  return capabilities_;
}
types::McpServerStatus McpClient::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

}  // namespace quorvel::core::mcp::client

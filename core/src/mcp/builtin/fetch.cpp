/*
 * Answers two tools that send an HTTP request to the address the call names and turn the answer
 * into one text result. call_tool picks the operation by name; the operation reads its arguments,
 * builds a request, sends it through the shared client_ and then branches on the status. Bad
 * arguments, transport failures and unreadable success bodies come back as a BuiltinHandlerError,
 * while a non-success status is an ordinary tool result flagged as an error. Body text is
 * shortened to kMaxTextChars as the last step before it is placed under the status line.
 */
#include "mcp/builtin/fetch.hpp"

#include "mcp/builtin/html_text.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/peer_limits.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>

namespace quorvel::core::mcp::builtin {

namespace asio = boost::asio;
namespace http = util::http;

namespace {

const util::log::Logger& fetch_logger() { return util::log::Logger::get("quorvel_core::mcp::builtin::fetch"); }

// Each string member of the "headers" object, in the sorted order of the names, added
// beside any header of the same name already on the request.
void add_headers(http::Request& req, const ToolArguments& args) {
  // An absent or non-object "headers" argument adds nothing, and a member that is not a string is
  // skipped: {"A":"x","B":1} adds A alone.
  auto it = args.find("headers");
  if (it == args.end() || !it->second.is_object()) return;
  for (const auto& [name, value] : it->second.items()) {
    if (value.is_string()) req.header(name, value.get<std::string>());
  }
}

// The first Content-Type of the response when it is visible ASCII and tabs, else "".
std::string content_type_of(const http::Response& resp) {
  for (const auto& h : resp.headers()) {
    if (!http::header_name_equal(h.name, "content-type")) continue;
    for (char c : h.value) {
      // Both tests are needed whatever the sign of char: where it is signed, bytes from 0x80 up
      // are negative and fall to the first; where it is unsigned, the second catches them.
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    }
    return h.value;
  }
  return {};
}

// The root locale gives the same mapping on every machine, whatever the user's language. The
// result can be longer than the input ("ß" becomes "SS"), so it is written to a new string.
std::string upper_case(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// For a send that gave no response at all, so there is no status to show; an answer with a failing
// status goes to failure_status instead.
ToolOutcome request_failed(const http::Error& e) {
  return util::unexpected(BuiltinHandlerError::api("HTTP 요청 실패: " + e.display()));
}

// The body of a non-success answer as text, never reduced; empty when it cannot be read.
asio::awaitable<types::ToolCallResult> failure_status(http::Response resp) {
  // The response is a by-value parameter and so lives in the coroutine frame while the body is
  // awaited. A body that breaks off is not reported as an error here: the status line still
  // reaches the caller, with nothing below it.
  auto body = co_await resp.text();
  std::string text = body ? std::move(*body) : std::string();
  co_return text_result(fmt::format("HTTP {}\n\n{}", resp.status_text(), truncate_text(text, FetchHandler::kMaxTextChars)),
                        true);
}

}  // namespace

http::ClientOptions FetchHandler::default_options() {
  http::ClientOptions o;
  o.total_timeout = std::chrono::seconds(30);
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.default_headers = {http::Header{"Accept", "*/*"}};
  o.max_body_bytes = peer::kFetchBodyBytes;
  return o;
}

types::InitializeResult FetchHandler::server_info() const {
  return builtin::server_info(info::fetch_name, info::fetch_instructions);
}

std::vector<types::ToolDefinition> FetchHandler::list_tools() const {
  // One schema object is copied into both tools, so a change here shows in both.
  Json headers = {{"type", "object"}, {"description", "추가 HTTP 헤더 (key-value)"}};
  std::vector<types::ToolDefinition> tools;
  tools.push_back(tool_definition(
      "fetch_url", "URL 내용 가져오기 (GET)",
      Json{{"type", "object"},
           {"properties", {{"url", {{"type", "string"}, {"description", "가져올 URL"}}}, {"headers", headers}}},
           {"required", Json::array({"url"})}},
      "URL 가져오기", Hints{true, false, true, true}));
  // Neither read-only nor idempotent, since the "method" argument lets the same tool send a POST.
  tools.push_back(tool_definition(
      "fetch_json", "JSON API 호출",
      Json{{"type", "object"},
           {"properties",
            {{"url", {{"type", "string"}, {"description", "API URL"}}},
             {"method",
              {{"type", "string"},
               {"description", "HTTP 메서드 (기본 GET)"},
               {"enum", Json::array({"GET", "POST", "PUT", "DELETE"})},
               {"default", "GET"}}},
             {"body", {{"type", "object"}, {"description", "요청 본문 (JSON)"}}},
             {"headers", headers}}},
           {"required", Json::array({"url"})}},
      "JSON API 호출", Hints{false, false, false, true}));
  return tools;
}

asio::awaitable<ToolOutcome> FetchHandler::call_tool(std::string name, ToolArguments arguments) {
  // The names must equal those in list_tools, or a listed tool answers UnknownTool. The table is
  // static because dispatch_tool holds only a span over it while the call is suspended.
  static constexpr std::array<std::pair<std::string_view, ToolOperation<FetchHandler>>, 2> kTools{{
      {"fetch_url", &FetchHandler::fetch_url},
      {"fetch_json", &FetchHandler::fetch_json},
  }};
  auto op = dispatch_tool<FetchHandler>(this, kTools, std::move(name), std::move(arguments));
  ToolOutcome r = co_await std::move(op);
  co_return r;
}

asio::awaitable<ToolOutcome> FetchHandler::fetch_url(ToolArguments arguments) const {
  auto url = read_text(arguments, "url");
  if (!url) co_return missing_argument("url", "이");
  // Without user name and password: a log line carries no credentials.
  fetch_logger().info("URL 내용 가져오기", {{"url", http::url_for_display(*url)}});

  http::Request req(http::Method::get, *url);
  add_headers(req, arguments);
  auto sent = co_await client_.send(std::move(req));
  if (!sent) co_return request_failed(sent.error());
  http::Response resp = std::move(*sent);
  if (!resp.is_success()) {
    types::ToolCallResult r = co_await failure_status(std::move(resp));
    co_return r;
  }
  std::string content_type = content_type_of(resp);
  auto body = co_await resp.text();
  if (!body) co_return util::unexpected(BuiltinHandlerError::api("응답 읽기 실패: " + body.error().display()));
  // The match is on a substring, so "text/html; charset=utf-8" counts as HTML. Tags are stripped
  // before the cut below, so the character limit is spent on page text and not on markup.
  std::string text = content_type.find("text/html") != std::string::npos ? strip_html_tags(*body) : std::move(*body);
  co_return text_result(
      fmt::format("HTTP {} ({})\n\n{}", resp.status_text(), content_type, truncate_text(text, kMaxTextChars)));
}

asio::awaitable<ToolOutcome> FetchHandler::fetch_json(ToolArguments arguments) const {
  auto url = read_text(arguments, "url");
  if (!url) co_return missing_argument("url", "이");
  // "post" is taken as POST, and a "method" that is not a string counts as absent and so means
  // GET.
  std::string method = upper_case(read_text(arguments, "method").value_or("GET"));
  fetch_logger().info("JSON API 호출", {{"url", http::url_for_display(*url)}, {"method", method}});

  // Left unset on purpose of the chain below: each branch assigns it or returns, and an
  // unsupported method returns before a request is built.
  http::Method m;
  if (method == "GET") {
    m = http::Method::get;
  } else if (method == "POST") {
    m = http::Method::post;
  } else if (method == "PUT") {
    m = http::Method::put;
  } else if (method == "DELETE") {
    m = http::Method::delete_;
  } else {
    co_return util::unexpected(BuiltinHandlerError::invalid_args("지원하지 않는 HTTP 메서드: " + method));
  }
  http::Request req(m, *url);
  req.header("Accept", "application/json");
  add_headers(req, arguments);
  // Whatever JSON value "body" holds is serialized, null included, and whatever the method is;
  // only leaving the argument out sends no body.
  if (auto it = arguments.find("body"); it != arguments.end()) req.json_text(util::json::dump(it->second));

  auto sent = co_await client_.send(std::move(req));
  if (!sent) co_return request_failed(sent.error());
  http::Response resp = std::move(*sent);
  if (!resp.is_success()) {
    types::ToolCallResult r = co_await failure_status(std::move(resp));
    co_return r;
  }
  // A success status does not save an answer that is not JSON: the call then fails with the parse
  // error and the raw text is not shown.
  auto value = co_await resp.json();
  if (!value) co_return util::unexpected(BuiltinHandlerError::api("JSON 파싱 실패: " + value.error().display()));
  // The cut is made on the indented text, so a long answer may end in the middle of a value and no
  // longer parse as JSON.
  co_return text_result(fmt::format("HTTP {}\n\n{}", resp.status_text(),
                                    truncate_text(util::json::dump_pretty(*value), kMaxTextChars)));
}

}  // namespace quorvel::core::mcp::builtin

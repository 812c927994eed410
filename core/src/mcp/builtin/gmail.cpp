/*
 * Answers three Gmail tools by turning REST replies into Korean text. A call enters through
 * call_tool, which picks a coroutine by name from a table. That coroutine reads its arguments, if
 * it has any, then gets a token from access_token(), then sends its GETs through api_get(), and
 * returns the first error it meets. A search costs one list request plus one request per hit,
 * while a read walks the tree of MIME parts to find a body. Nothing is written to the handler, so
 * calls share only its OAuth manager, client and options.
 */
#include "mcp/builtin/gmail.hpp"

#include "mcp/builtin/google_catalogues.hpp"
#include "util/http/message.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>

namespace quorvel::core::mcp::builtin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kGmailName = "Gmail (내장)";
constexpr std::string_view kGmailInstructions = "Quorvel 내장 Gmail MCP 서버";
// Stands in for a Subject header that is absent; a header present with empty text is shown as
// empty.
constexpr std::string_view kNoSubject = "(제목 없음)";
constexpr std::string_view kNoSender = "(발신자 없음)";

// The value of the first header named `name` (ASCII case ignored) whose value is text.
std::string header_value(const Json& payload, std::string_view name, std::string_view fallback) {
  for (const Json& h : array_member(payload, "headers")) {
    // An entry whose name or value is not a string is passed over, and a later header of the same
    // name can still match.
    const Json& n = member(h, "name");
    const Json& v = member(h, "value");
    if (n.is_string() && v.is_string() && util::http::header_name_equal(n.get_ref<const std::string&>(), name))
      return v.get<std::string>();
  }
  return std::string(fallback);
}

// Strict base64url without padding; none when any character is outside the alphabet.
std::optional<std::string> decode_base64url(const std::string& data) {
  // Room for the longest possible result: each 4 characters give 3 bytes, and the extra 3 cover a
  // partial last group. Six characters reserve 6 bytes and decode to 4, and resize(len) then drops
  // the rest.
  std::string out(data.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium stops at the first foreign character and still
  // reports success. Comparing `end` with the end of the input is what rejects such data instead
  // of returning a shortened body.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), data.data(), data.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != data.data() + data.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Tests the part itself, then its children in order, so the earliest match wins. In a
// multipart/mixed message holding multipart/alternative (plain, html) followed by a plain
// attachment, "text/plain" yields the message text and not the attachment. Container parts don't
// match the type and fall through to their children.
std::optional<std::string> extract_body(const Json& part, std::string_view mime_type) {
  const Json& type = member(part, "mimeType");
  const Json& data = member(member(part, "body"), "data");
  if (type.is_string() && type.get_ref<const std::string&>() == mime_type && data.is_string()) {
    if (auto bytes = decode_base64url(data.get_ref<const std::string&>())) {
      // Text in another charset ends the search of this part and its children; the caller's loop
      // then goes on with the next sibling. Data that fails to decode falls through to the
      // children instead.
      if (!util::is_valid_utf8(*bytes)) return std::nullopt;
      return bytes;
    }
  }
  const Json& parts = member(part, "parts");
  if (!parts.is_array()) return std::nullopt;
  for (const Json& p : parts)
    if (auto found = extract_body(p, mime_type)) return found;
  return std::nullopt;
}

}  // namespace

// The builtin:: qualifier is needed: inside the class the member of the same name hides the free
// function.
types::InitializeResult GmailHandler::server_info() const { return builtin::server_info(kGmailName, kGmailInstructions); }

std::vector<types::ToolDefinition> GmailHandler::list_tools() const { return gmail_tools(); }

asio::awaitable<ToolOutcome> GmailHandler::call_tool(std::string name, ToolArguments arguments) {
  // The names must equal those published by gmail_tools(), otherwise a listed tool can't be
  // reached. Raise the array size with each new row; a size larger than the rows leaves entries
  // with a null member pointer.
  static constexpr std::array<std::pair<std::string_view, ToolOperation<GmailHandler>>, 3> kTools{{
      {"gmail_search", &GmailHandler::gmail_search},
      {"gmail_read", &GmailHandler::gmail_read},
      {"gmail_list_labels", &GmailHandler::gmail_list_labels},
  }};
  auto op = dispatch_tool<GmailHandler>(this, kTools, std::move(name), std::move(arguments));
  ToolOutcome r = co_await std::move(op);
  co_return r;
}

std::optional<std::string> GmailHandler::extract_body_text(const Json& part) { return extract_body(part, "text/plain"); }
std::optional<std::string> GmailHandler::extract_body_html(const Json& part) { return extract_body(part, "text/html"); }

// The pieces are joined as they stand, so `path` must start with a slash and have its values
// encoded already. "/labels" becomes /gmail/v1/users/me/labels on the configured host.
asio::awaitable<ApiAnswer> GmailHandler::api_get(std::string path, util::SecretString token) const {
  auto op = get_json(options_.gmail_host + std::string(kBasePath) + path, std::move(token));
  ApiAnswer r = co_await std::move(op);
  co_return r;
}

asio::awaitable<ToolOutcome> GmailHandler::gmail_search(ToolArguments arguments) const {
  const std::string query = read_text(arguments, "query").value_or("in:inbox");
  const auto max_results = read_count(arguments, "maxResults").value_or(10);
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  // The query is encoded because Gmail search syntax has spaces, colons and possibly '&', which
  // would otherwise break up the query string.
  auto listed = api_get(fmt::format("/messages?q={}&maxResults={}", encode_google_value(query), max_results), *token);
  ApiAnswer list = co_await std::move(listed);
  if (!list) co_return util::unexpected(list.error());
  const auto& messages = array_member(*list, "messages");
  // No hits is a normal text answer, not an error.
  if (messages.empty()) co_return text_result("검색 결과가 없습니다.");

  std::vector<std::string> summaries;
  // The list gives only ids, so each message is fetched in turn: 10 hits mean 11 requests, one
  // after another. The references taken here point into `list`, which must outlive the loop.
  for (const Json& m : messages) {
    const Json& id = member(m, "id");
    if (!id.is_string()) continue;
    const std::string& message_id = id.get_ref<const std::string&>();
    // The token is passed without std::move because the next round needs it again.
    auto fetched = api_get(fmt::format("/messages/{}?format=metadata", encode_google_value(message_id)), *token);
    ApiAnswer message = co_await std::move(fetched);
    // One failed fetch fails the whole search and drops the summaries gathered so far.
    if (!message) co_return util::unexpected(message.error());
    const Json& payload = member(*message, "payload");
    summaries.push_back(fmt::format("ID: {}\n보낸 사람: {}\n제목: {}\n날짜: {}\n미리보기: {}\n", message_id,
                                    header_value(payload, "From", kNoSender), header_value(payload, "Subject", kNoSubject),
                                    header_value(payload, "Date", ""), text_member(*message, "snippet")));
  }
  // The first number counts the summaries really shown, the second is Gmail's own estimate of all
  // matches, so the two needn't agree.
  co_return text_result(fmt::format("검색 결과 ({}/{}건):\n\n{}", summaries.size(),
                                    count_member(*list, "resultSizeEstimate"), join(summaries, "\n---\n")));
}

asio::awaitable<ToolOutcome> GmailHandler::gmail_read(ToolArguments arguments) const {
  auto message_id = read_text(arguments, "messageId");
  // Checked before the token is requested, so a call without an id doesn't touch OAuth.
  if (!message_id) co_return missing_argument("messageId", "가");
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  auto fetched = api_get(fmt::format("/messages/{}?format=full", encode_google_value(*message_id)), *token);
  ApiAnswer message = co_await std::move(fetched);
  if (!message) co_return util::unexpected(message.error());
  const Json& payload = member(*message, "payload");
  // Plain text is preferred over HTML wherever the two stand in the message. An HTML body is
  // returned with its tags, and if neither can be read the headers still go out with a
  // placeholder.
  std::optional<std::string> body = extract_body_text(payload);
  if (!body) body = extract_body_html(payload);
  if (!body) body = "(본문을 읽을 수 없습니다)";
  co_return text_result(fmt::format("보낸 사람: {}\n받는 사람: {}\n제목: {}\n날짜: {}\n\n{}",
                                    header_value(payload, "From", kNoSender), header_value(payload, "To", ""),
                                    header_value(payload, "Subject", kNoSubject), header_value(payload, "Date", ""),
                                    *body));
}

asio::awaitable<ToolOutcome> GmailHandler::gmail_list_labels(ToolArguments) const {
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  auto fetched = api_get("/labels", *token);
  ApiAnswer answer = co_await std::move(fetched);
  if (!answer) co_return util::unexpected(answer.error());
  const auto& labels = array_member(*answer, "labels");
  std::vector<std::string> lines;
  // A label without a text type is shown as "user". An account with no labels gives a count of 0
  // and an empty list.
  for (const Json& l : labels)
    lines.push_back(fmt::format("{}  {}  ({})", text_member(l, "id"), text_member(l, "name"), text_member(l, "type", "user")));
  co_return text_result(fmt::format("라벨 목록 ({}개):\n\n{}", labels.size(), join(lines, "\n")));
}

}  // namespace quorvel::core::mcp::builtin

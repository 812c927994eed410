/*
 * Runs four Slack tools over the Web API and renders the answers as text. An operation checks its
 * required arguments, reads the token from disk, and calls api_get or api_post, which both lead to
 * send. There an answer has to pass two tests, the HTTP request itself and then Slack's own "ok"
 * flag, before the operation sees it. Operations can therefore read members of the answer without
 * looking at "ok" again.
 */
#include "mcp/builtin/slack.hpp"

#include "mcp/builtin/catalogues.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <array>

namespace quorvel::core::mcp::builtin {

namespace asio = boost::asio;
namespace http = util::http;

namespace {

const util::log::Logger& slack_logger() { return util::log::Logger::get("quorvel_core::mcp::builtin::slack"); }

constexpr std::string_view kSlackSeparator = "\n\n---\n\n";

}  // namespace

types::InitializeResult SlackHandler::server_info() const {
  return builtin::server_info(info::slack_name, info::slack_instructions);
}

std::vector<types::ToolDefinition> SlackHandler::list_tools() const { return slack_tools(); }

asio::awaitable<ToolOutcome> SlackHandler::call_tool(std::string name, ToolArguments arguments) {
  // Maps the tool names to the member functions dispatch_tool may call. A tool listed by
  // slack_tools() needs its row here, and the size 4 has to grow with the table.
  static constexpr std::array<std::pair<std::string_view, ToolOperation<SlackHandler>>, 4> kTools{{
      {"slack_send_message", &SlackHandler::slack_send_message},
      {"slack_search_messages", &SlackHandler::slack_search_messages},
      {"slack_list_channels", &SlackHandler::slack_list_channels},
      {"slack_read_thread", &SlackHandler::slack_read_thread},
  }};
  auto op = dispatch_tool<SlackHandler>(this, kTools, std::move(name), std::move(arguments));
  ToolOutcome r = co_await std::move(op);
  co_return r;
}

util::Expected<util::SecretString, BuiltinHandlerError> SlackHandler::read_token() {
  return read_service_token("slack", "Slack 토큰이 없습니다. ~/.quorvel/slack-token.txt에 Bot Token을 저장하세요");
}

// Slack reports most failures with HTTP status 200 and a body such as {"ok": false, "error":
// "channel_not_found"}, so the status alone does not tell success. A missing "ok", or one that is
// not a boolean, counts as failure, with unknown_error when no reason is given.
ApiAnswer SlackHandler::check_slack_response(Json answer) {
  const Json& ok = member(answer, "ok");
  if (ok.is_boolean() && ok.get<bool>()) return answer;
  return util::unexpected(BuiltinHandlerError::api("Slack API 오류: " + text_member(answer, "error", "unknown_error")));
}

asio::awaitable<ApiAnswer> SlackHandler::send(http::Method method, util::SecretString token, std::string path,
                                              std::optional<Json> body) const {
  http::Request req(method, base_url_ + path);
  req.bearer(token);
  if (body) req.json(*body);
  auto sent = send_for_json(client_, std::move(req));
  ApiAnswer answer = co_await std::move(sent);
  // A failed request has no JSON to inspect, so it is returned before *answer is used.
  if (!answer) co_return answer;
  co_return check_slack_response(std::move(*answer));
}

// Parameters of a GET have to be in path already, encoded by the caller, as no body is sent.
asio::awaitable<ApiAnswer> SlackHandler::api_get(util::SecretString token, std::string path) const {
  auto op = send(http::Method::get, std::move(token), std::move(path), std::nullopt);
  ApiAnswer r = co_await std::move(op);
  co_return r;
}

asio::awaitable<ApiAnswer> SlackHandler::api_post(util::SecretString token, std::string path, Json body) const {
  auto op = send(http::Method::post, std::move(token), std::move(path), std::move(body));
  ApiAnswer r = co_await std::move(op);
  co_return r;
}

asio::awaitable<ToolOutcome> SlackHandler::slack_send_message(ToolArguments arguments) const {
  auto channel = read_text(arguments, "channel");
  if (!channel) co_return missing_argument("channel", "이");
  auto text = read_text(arguments, "text");
  if (!text) co_return missing_argument("text", "가");
  auto thread_ts = read_text(arguments, "thread_ts");
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());

  Json body = Json::object();
  body["channel"] = *channel;
  body["text"] = *text;
  // With thread_ts the message becomes a reply in that thread; without it the member is left out
  // and the message goes to the channel itself.
  if (thread_ts) body["thread_ts"] = *thread_ts;
  auto sent = api_post(std::move(*token), "/chat.postMessage", std::move(body));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  // ts is Slack's identifier of the message within its channel. It is given back to the caller
  // because slack_read_thread and a later reply take it as thread_ts.
  const std::string ts = text_member(*answer, "ts", "unknown");
  // Slack answers with the id of the channel even when a name was sent, so its value is preferred
  // and the argument is the fallback.
  const std::string posted_in = text_member(*answer, "channel", *channel);
  // Logs where the message went and its ts, but not its text.
  slack_logger().info("Slack 메시지 전송 완료", {{"channel", posted_in}, {"ts", ts}});
  co_return text_result(fmt::format("메시지 전송 완료 (채널: {}, ts: {})", posted_in, ts));
}

asio::awaitable<ToolOutcome> SlackHandler::slack_search_messages(ToolArguments arguments) const {
  auto query = read_text(arguments, "query");
  if (!query) co_return missing_argument("query", "가");
  const auto max_results = read_count(arguments, "max_results").value_or(10);
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());

  // The query is free text, and a raw "&" in it would start another parameter, so it is encoded
  // before it joins the URL. max_results is a number and needs no encoding.
  auto sent = api_get(std::move(*token), fmt::format("/search.messages?query={}&count={}", encode_segment(*query), max_results));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  const Json& messages = member(*answer, "messages");
  // The matches are one level down, in messages.matches, and the total printed below comes from
  // the same "messages" object.
  const auto& matches = array_member(messages, "matches");
  if (matches.empty()) co_return text_result("검색 결과가 없습니다.");
  std::vector<std::string> texts;
  for (const Json& m : matches) {
    texts.push_back(fmt::format("사용자: {}\n채널: #{}\nts: {}\n내용: {}\n링크: {}", text_member(m, "username", "unknown"),
                                text_member(member(m, "channel"), "name", "unknown"), text_member(m, "ts"),
                                text_member(m, "text"), text_member(m, "permalink")));
  }
  co_return text_result(fmt::format("검색 결과 ({}/{}건):\n\n{}", matches.size(), count_member(messages, "total"),
                                    join(texts, kSlackSeparator)));
}

asio::awaitable<ToolOutcome> SlackHandler::slack_list_channels(ToolArguments arguments) const {
  const auto limit = read_count(arguments, "limit").value_or(100);
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());

  // One request covers public and private channels; the comma inside types separates the two
  // values.
  auto sent = api_get(std::move(*token), fmt::format("/conversations.list?types=public_channel,private_channel&limit={}", limit));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  const auto& channels = array_member(*answer, "channels");
  if (channels.empty()) co_return text_result("채널이 없습니다.");
  std::vector<std::string> texts;
  for (const Json& c : channels) {
    const Json& is_private = member(c, "is_private");
    const std::string purpose = text_member(member(c, "purpose"), "value");
    // A channel counts as private when is_private is the boolean true; a missing flag shows as 공개
    // (public). A public channel C1 named general with 12 members and no purpose gives "C1
    // #general  (공개, 12명)", and a purpose adds a second, indented line.
    texts.push_back(fmt::format("{}  #{}  ({}, {}명){}", text_member(c, "id"), text_member(c, "name"),
                                is_private.is_boolean() && is_private.get<bool>() ? "비공개" : "공개",
                                count_member(c, "num_members"), purpose.empty() ? "" : "\n  목적: " + purpose));
  }
  co_return text_result(fmt::format("채널 목록 ({}개):\n\n{}", channels.size(), join(texts, "\n")));
}

asio::awaitable<ToolOutcome> SlackHandler::slack_read_thread(ToolArguments arguments) const {
  auto channel = read_text(arguments, "channel");
  if (!channel) co_return missing_argument("channel", "이");
  // Optional, so there is no missing-argument answer: its presence decides below between reading a
  // thread and reading the channel.
  auto thread_ts = read_text(arguments, "thread_ts");
  const auto limit = read_count(arguments, "limit").value_or(20);
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());

  // Slack has separate methods for the two cases: conversations.replies needs the ts of the parent
  // message, while conversations.history lists the channel's messages. Both answer with a
  // "messages" array, so the code that follows is shared.
  std::string path = thread_ts ? fmt::format("/conversations.replies?channel={}&ts={}&limit={}", encode_segment(*channel),
                                             encode_segment(*thread_ts), limit)
                               : fmt::format("/conversations.history?channel={}&limit={}", encode_segment(*channel), limit);
  auto sent = api_get(std::move(*token), std::move(path));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  const auto& messages = array_member(*answer, "messages");
  if (messages.empty()) co_return text_result("메시지가 없습니다.");
  std::vector<std::string> texts;
  for (const Json& m : messages) {
    const auto replies = count_member(m, "reply_count");
    // The reply count is shown when it is above zero: a message with 3 replies has " (답글 3개)"
    // after the user. Messages keep the order of Slack's answer; nothing is sorted here.
    texts.push_back(fmt::format("[{}] {}{}\n{}", text_member(m, "ts"), text_member(m, "user", "unknown"),
                                replies > 0 ? fmt::format(" (답글 {}개)", replies) : std::string(),
                                text_member(m, "text")));
  }
  co_return text_result(fmt::format("{} ({}건):\n\n{}", thread_ts ? "스레드 메시지" : "채널 메시지", messages.size(),
                                    join(texts, kSlackSeparator)));
}

}  // namespace quorvel::core::mcp::builtin

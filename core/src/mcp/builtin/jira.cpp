/*
 * Turns a Jira tool call into one HTTP request and its answer into plain text. call_tool hands the
 * name and arguments to the matching operation, which checks its arguments, reads the
 * configuration from disk, builds a path or JSON body and awaits send. The site address is checked
 * and the credentials are attached in send, so an operation does neither itself. A failure at one
 * stage is returned as an error value, and the later stages do not run. The configuration moves
 * from read_config into send and is not kept in the handler.
 */
#include "mcp/builtin/jira.hpp"

#include "credential/service_tokens.hpp"
#include "mcp/builtin/adf.hpp"
#include "mcp/builtin/catalogues.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <array>

namespace quorvel::core::mcp::builtin {

namespace asio = boost::asio;
namespace http = util::http;

namespace {

const util::log::Logger& jira_logger() { return util::log::Logger::get("quorvel_core::mcp::builtin::jira"); }

constexpr std::string_view kNoConfig =
    "Jira 설정이 없습니다. ~/.quorvel/jira-config.json에 설정을 저장하세요\n"
    "형식: { \"url\": \"https://your-domain.atlassian.net\", \"email\": \"you@example.com\", \"token\": \"your-api-token\" }";

// Reads the two-level form Jira uses for status, priority and issue type: from {"status": {"name":
// "Done"}} the key "status" gives "Done".
std::string name_of(const Json& fields, std::string_view key) { return text_member(member(fields, key), "name"); }

}  // namespace

types::InitializeResult JiraHandler::server_info() const {
  return builtin::server_info(info::jira_name, info::jira_instructions);
}

std::vector<types::ToolDefinition> JiraHandler::list_tools() const { return jira_tools(); }

asio::awaitable<ToolOutcome> JiraHandler::call_tool(std::string name, ToolArguments arguments) {
  // dispatch_tool gets its operations from this table, so a new tool needs a row here besides its
  // definition in jira_tools(). Change the stated size 5 with the rows: too many rows do not
  // compile, while too few leave a padding row with an empty name.
  static constexpr std::array<std::pair<std::string_view, ToolOperation<JiraHandler>>, 5> kTools{{
      {"jira_search_issues", &JiraHandler::jira_search_issues},
      {"jira_get_issue", &JiraHandler::jira_get_issue},
      {"jira_create_issue", &JiraHandler::jira_create_issue},
      {"jira_update_issue", &JiraHandler::jira_update_issue},
      {"jira_add_comment", &JiraHandler::jira_add_comment},
  }};
  // The awaitable is lazy: the operation starts at the co_await below, not here.
  auto op = dispatch_tool<JiraHandler>(this, kTools, std::move(name), std::move(arguments));
  ToolOutcome r = co_await std::move(op);
  co_return r;
}

util::Expected<JiraConfig, BuiltinHandlerError> JiraHandler::read_config() {
  auto path = credential::service_token_path("jira");
  if (!path) return util::unexpected(BuiltinHandlerError::internal(path.error()));
  // The cause of a refusal is not reported: any file that is not readable is no configuration.
  auto text = credential::read_token_file(*path);
  if (!text) return util::unexpected(BuiltinHandlerError::auth_required(std::string(kNoConfig)));
  // expose() yields the plain text of the file, which holds the API token; keep it out of logs and
  // messages.
  auto config = util::json::read<JiraConfig>(text->expose());
  if (!config) return util::unexpected(BuiltinHandlerError::internal("Jira 설정 파싱 실패: " + config.error()));
  // The parser's result has another error type than this function's, so the value is moved out by
  // itself instead of returning config whole.
  return std::move(*config);
}

// The parameters are taken by value because this is a coroutine: they live in its frame across the
// await, where a reference to a caller's temporary could dangle. client_ is reached through this,
// so the handler must outlive the request.
asio::awaitable<ApiAnswer> JiraHandler::send(http::Method method, JiraConfig config, std::string path,
                                             std::optional<Json> body, bool read_answer) const {
  // This comes before the request is built, so a refused address gets no connection and no token.
  // The message carries the display form of the address rather than the configured string.
  if (!credential::jira_url_allowed(config.url)) {
    co_return util::unexpected(BuiltinHandlerError::api(
        "Jira 주소는 https여야 합니다 (http는 루프백 주소만 허용): " + http::url_for_display(config.url)));
  }
  http::Request req(method, config.url + path);
  req.basic(config.email, util::SecretString(config.token));
  req.header("Content-Type", "application/json");
  if (body) req.json(*body);
  // Just one branch of the conditional is evaluated, so req is moved from once.
  auto sent = read_answer ? send_for_json(client_, std::move(req)) : send_for_status(client_, std::move(req));
  ApiAnswer answer = co_await std::move(sent);
  co_return answer;
}

asio::awaitable<ToolOutcome> JiraHandler::jira_search_issues(ToolArguments arguments) const {
  auto jql = read_text(arguments, "jql");
  // The second argument is the Korean subject particle that follows the name in the message: 이
  // after a final consonant, as in jql, and 가 after a vowel, as in issue_key.
  if (!jql) co_return missing_argument("jql", "이");
  const auto max_results = read_count(arguments, "max_results").value_or(10);
  auto config = read_config();
  if (!config) co_return util::unexpected(config.error());

  Json body = Json::object();
  body["jql"] = *jql;
  body["maxResults"] = max_results;
  // Names the fields Jira is to return for an issue. The loop below can print just what is
  // requested here, so a new item in the text needs its field in this list too.
  body["fields"] = Json::array({"summary", "status", "assignee", "priority", "created", "updated"});
  // The enhanced search; the older "/search" answers 410 Gone on Jira Cloud.
  auto sent = send(http::Method::post, std::move(*config), "/rest/api/3/search/jql", std::move(body));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  const auto& issues = array_member(*answer, "issues");
  if (issues.empty()) co_return text_result("검색 결과가 없습니다.");
  std::vector<std::string> texts;
  for (const Json& issue : issues) {
    const Json& fields = member(issue, "fields");
    // An issue nobody is assigned to has no displayName to read and shows 미할당 (unassigned).
    texts.push_back(fmt::format("{}: {}\n상태: {} | 담당자: {} | 우선순위: {}\n수정일: {}", text_member(issue, "key"),
                                text_member(fields, "summary"), name_of(fields, "status"),
                                text_member(member(fields, "assignee"), "displayName", "미할당"),
                                name_of(fields, "priority"), text_member(fields, "updated")));
  }
  // The enhanced search answers without "total": then the header counts what it shows
  // rather than claiming a total of 0.
  const auto total = find_count_member(*answer, "total").value_or(issues.size());
  // Ten issues in an answer without "total" give (10/10건); with a total of 42 they give (10/42건).
  co_return text_result(fmt::format("검색 결과 ({}/{}건):\n\n{}", issues.size(), total, join(texts, "\n\n---\n\n")));
}

asio::awaitable<ToolOutcome> JiraHandler::jira_get_issue(ToolArguments arguments) const {
  auto issue_key = read_text(arguments, "issue_key");
  if (!issue_key) co_return missing_argument("issue_key", "가");
  auto config = read_config();
  if (!config) co_return util::unexpected(config.error());

  // The key comes from the tool's caller and becomes part of the URL path, so it passes through
  // encode_segment first.
  auto sent = send(http::Method::get, std::move(*config), "/rest/api/3/issue/" + encode_segment(*issue_key), std::nullopt);
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  const Json& fields = member(*answer, "fields");
  const std::string key = text_member(*answer, "key");
  // The key is tested before it is used because operator[] on a const Json requires the key to
  // exist. A description that is present but null still goes to extract_adf_text.
  const std::string description =
      fields.is_object() && fields.contains("description") ? extract_adf_text(fields["description"]) : std::string();
  jira_logger().info("Jira 이슈 조회 완료", {{"issue_key", key}});
  co_return text_result(fmt::format(
      "{}: {}\n유형: {} | 상태: {} | 우선순위: {}\n담당자: {} | 보고자: {}\n생성일: {}\n수정일: {}\n\n설명:\n{}", key,
      text_member(fields, "summary"), name_of(fields, "issuetype"), name_of(fields, "status"), name_of(fields, "priority"),
      text_member(member(fields, "assignee"), "displayName", "미할당"),
      text_member(member(fields, "reporter"), "displayName"), text_member(fields, "created"),
      text_member(fields, "updated"), description));
}

asio::awaitable<ToolOutcome> JiraHandler::jira_create_issue(ToolArguments arguments) const {
  auto project_key = read_text(arguments, "project_key");
  if (!project_key) co_return missing_argument("project_key", "가");
  auto summary = read_text(arguments, "summary");
  if (!summary) co_return missing_argument("summary", "가");
  auto description = read_text(arguments, "description");
  const std::string issue_type = read_text(arguments, "issue_type").value_or("Task");
  auto config = read_config();
  if (!config) co_return util::unexpected(config.error());

  Json fields = Json::object();
  // The double braces make an object with one member, {"key": "..."}, and not an array.
  fields["project"] = Json{{"key", *project_key}};
  fields["summary"] = *summary;
  fields["issuetype"] = Json{{"name", issue_type}};
  // An absent description is left out rather than sent as null. REST API v3 takes rich text as an
  // Atlassian Document Format tree, hence the conversion from plain text.
  if (description) fields["description"] = text_to_adf(*description);
  Json body = Json::object();
  body["fields"] = std::move(fields);
  auto sent = send(http::Method::post, std::move(*config), "/rest/api/3/issue", std::move(body));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  const std::string key = text_member(*answer, "key");
  jira_logger().info("Jira 이슈 생성 완료", {{"issue_key", key}});
  // "self" is the REST address of the new issue, not the page a person would open in a browser.
  co_return text_result(fmt::format("이슈 생성 완료\nKey: {}\nID: {}\nURL: {}", key, text_member(*answer, "id"),
                                    text_member(*answer, "self")));
}

asio::awaitable<ToolOutcome> JiraHandler::jira_update_issue(ToolArguments arguments) const {
  auto issue_key = read_text(arguments, "issue_key");
  if (!issue_key) co_return missing_argument("issue_key", "가");
  auto summary = read_text(arguments, "summary");
  auto description = read_text(arguments, "description");
  // Both fields are optional one by one but not together. The test stands before read_config, so
  // an update with nothing to change touches neither the file nor the network.
  if (!summary && !description) {
    co_return util::unexpected(BuiltinHandlerError::invalid_args("summary 또는 description 중 하나 이상이 필요합니다"));
  }
  auto config = read_config();
  if (!config) co_return util::unexpected(config.error());

  Json fields = Json::object();
  // A field that was not given is not put in the body, which leaves its value in Jira as it is.
  if (summary) fields["summary"] = *summary;
  if (description) fields["description"] = text_to_adf(*description);
  Json body = Json::object();
  body["fields"] = std::move(fields);
  // The final false asks for the status alone: Jira answers a successful edit with 204 and no
  // body, so there is no JSON to read. For the same reason the log and the result below use the
  // caller's key and not one from the answer.
  auto sent = send(http::Method::put, std::move(*config), "/rest/api/3/issue/" + encode_segment(*issue_key),
                   std::move(body), false);
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  jira_logger().info("Jira 이슈 수정 완료", {{"issue_key", *issue_key}});
  co_return text_result(fmt::format("이슈 수정 완료 ({})", *issue_key));
}

asio::awaitable<ToolOutcome> JiraHandler::jira_add_comment(ToolArguments arguments) const {
  auto issue_key = read_text(arguments, "issue_key");
  if (!issue_key) co_return missing_argument("issue_key", "가");
  auto comment = read_text(arguments, "comment");
  if (!comment) co_return missing_argument("comment", "가");
  auto config = read_config();
  if (!config) co_return util::unexpected(config.error());

  Json body = Json::object();
  // The outer "body" is Jira's name for the comment's content, which is again a document tree and
  // not a string.
  body["body"] = text_to_adf(*comment);
  // "/comment" is appended after the encoding, so its slash stays a path separator: the key PROJ-1
  // gives /rest/api/3/issue/PROJ-1/comment.
  auto sent = send(http::Method::post, std::move(*config), "/rest/api/3/issue/" + encode_segment(*issue_key) + "/comment",
                   std::move(body));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  const std::string id = text_member(*answer, "id");
  jira_logger().info("Jira 댓글 추가 완료", {{"issue_key", *issue_key}, {"comment_id", id}});
  co_return text_result(fmt::format("댓글 추가 완료 ({}, 댓글 ID: {})", *issue_key, id));
}

}  // namespace quorvel::core::mcp::builtin

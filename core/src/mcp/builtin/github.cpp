/*
 * Turns five tool calls into GitHub REST requests and formats the JSON answers as Korean text.
 * Each operation checks its arguments first, then reads the token, builds the request through
 * request() and awaits send_for_json; the first failure on that path ends the call and is passed
 * on as it is. The two searches share search() and differ only in the endpoint and the layout of
 * their entries. The handler itself keeps just the client and the base address, so the token is
 * fetched again for each call.
 */
#include "mcp/builtin/github.hpp"

#include "mcp/builtin/catalogues.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <array>

namespace quorvel::core::mcp::builtin {

namespace asio = boost::asio;
namespace http = util::http;

namespace {

const util::log::Logger& github_logger() { return util::log::Logger::get("quorvel_core::mcp::builtin::github"); }

constexpr std::string_view kNoResults = "검색 결과가 없습니다.";
constexpr std::string_view kSeparator = "\n\n---\n\n";

// GitHub's API refuses requests without a User-Agent, so one is set here whatever options the
// constructor was given.
http::ClientOptions with_user_agent(http::ClientOptions o) {
  o.user_agent = "quorvel";
  return o;
}

// GitHub returns pull requests from its issue endpoints too and marks them with a "pull_request"
// member; only the presence of that member is tested, not its value.
std::string kind_of(const Json& item) { return item.is_object() && item.contains("pull_request") ? "PR" : "Issue"; }

std::string login_of(const Json& v) { return text_member(member(v, "user"), "login"); }

}  // namespace

GitHubHandler::GitHubHandler(asio::any_io_executor ex, std::string base_url, http::ClientOptions options)
    : client_(ex, with_user_agent(std::move(options))), base_url_(std::move(base_url)) {}

types::InitializeResult GitHubHandler::server_info() const {
  return builtin::server_info(info::github_name, info::github_instructions);
}

std::vector<types::ToolDefinition> GitHubHandler::list_tools() const { return github_tools(); }

asio::awaitable<ToolOutcome> GitHubHandler::call_tool(std::string name, ToolArguments arguments) {
  // The names must match the entries of github_tools(), which is kept apart from this table; a
  // name found only there would be listed but answer UnknownTool.
  static constexpr std::array<std::pair<std::string_view, ToolOperation<GitHubHandler>>, 5> kTools{{
      {"github_search_repos", &GitHubHandler::github_search_repos},
      {"github_search_issues", &GitHubHandler::github_search_issues},
      {"github_get_issue", &GitHubHandler::github_get_issue},
      {"github_create_issue", &GitHubHandler::github_create_issue},
      {"github_list_prs", &GitHubHandler::github_list_prs},
  }};
  auto op = dispatch_tool<GitHubHandler>(this, kTools, std::move(name), std::move(arguments));
  ToolOutcome r = co_await std::move(op);
  co_return r;
}

// Static and without a cache in the handler: an operation calls it once and uses that token for
// all its requests, and a missing token gives an error that tells the user where to store one.
util::Expected<util::SecretString, BuiltinHandlerError> GitHubHandler::read_token() {
  return read_service_token("github",
                            "GitHub 토큰이 없습니다. ~/.quorvel/github-token.txt에 Personal Access Token을 저장하세요");
}

http::Request GitHubHandler::request(http::Method method, const util::SecretString& token, const std::string& path) const {
  // The path is appended as it is, so it must begin with "/" and have its variable parts encoded
  // already.
  http::Request req(method, base_url_ + path);
  req.bearer(token);
  req.header("Accept", "application/vnd.github+json");
  req.header("X-GitHub-Api-Version", "2022-11-28");
  return req;
}

// The shared front half of both searches. The query is checked before the token, so a call without
// one is reported as such even when no token is stored. One page is asked for, and max_results is
// its size.
asio::awaitable<ApiAnswer> GitHubHandler::search(std::string endpoint, ToolArguments arguments) const {
  auto query = read_text(arguments, "query");
  if (!query) co_return missing_argument("query", "가");
  const auto max_results = read_count(arguments, "max_results").value_or(10);
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());
  // Encoding the query keeps a "&" or "#" inside it from ending the q parameter early.
  auto req = request(http::Method::get, *token,
                     fmt::format("/search/{}?q={}&per_page={}", endpoint, encode_segment(*query), max_results));
  auto sent = send_for_json(client_, std::move(req));
  ApiAnswer answer = co_await std::move(sent);
  co_return answer;
}

asio::awaitable<ToolOutcome> GitHubHandler::github_search_repos(ToolArguments arguments) const {
  auto op = search("repositories", std::move(arguments));
  ApiAnswer answer = co_await std::move(op);
  if (!answer) co_return util::unexpected(answer.error());

  const auto& items = array_member(*answer, "items");
  if (items.empty()) co_return text_result(std::string(kNoResults));
  std::vector<std::string> texts;
  for (const Json& item : items) {
    texts.push_back(fmt::format("{} ({} stars, {})\n{}\n{}", text_member(item, "full_name"),
                                count_member(item, "stargazers_count"), text_member(item, "language"),
                                text_member(item, "description", "(설명 없음)"), text_member(item, "html_url")));
  }
  // The first number counts the entries shown, the second is GitHub's own total: with max_results
  // absent and 2345 matches, a full page reads "(10/2345건)".
  co_return text_result(fmt::format("저장소 검색 결과 ({}/{}건):\n\n{}", items.size(), count_member(*answer, "total_count"),
                                    join(texts, kSeparator)));
}

asio::awaitable<ToolOutcome> GitHubHandler::github_search_issues(ToolArguments arguments) const {
  // This endpoint finds issues and pull requests alike, which is why each entry below starts with
  // its kind.
  auto op = search("issues", std::move(arguments));
  ApiAnswer answer = co_await std::move(op);
  if (!answer) co_return util::unexpected(answer.error());

  const auto& items = array_member(*answer, "items");
  if (items.empty()) co_return text_result(std::string(kNoResults));
  std::vector<std::string> texts;
  for (const Json& item : items) {
    texts.push_back(fmt::format("[{}] #{}: {}\n상태: {} | 작성자: {}\n{}", kind_of(item), count_member(item, "number"),
                                text_member(item, "title"), text_member(item, "state"), login_of(item),
                                text_member(item, "html_url")));
  }
  co_return text_result(fmt::format("이슈/PR 검색 결과 ({}/{}건):\n\n{}", items.size(),
                                    count_member(*answer, "total_count"), join(texts, kSeparator)));
}

asio::awaitable<ToolOutcome> GitHubHandler::github_get_issue(ToolArguments arguments) const {
  auto owner = read_text(arguments, "owner");
  if (!owner) co_return missing_argument("owner", "가");
  auto repo = read_text(arguments, "repo");
  if (!repo) co_return missing_argument("repo", "가");
  // A negative or fractional number counts as absent here, so it gives the missing-argument error
  // and no request is sent.
  auto number = read_count(arguments, "number");
  if (!number) co_return missing_argument("number", "가");
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());

  // Owner and repo are encoded so that a "/" in either cannot change which resource is addressed;
  // the number is an unsigned integer and needs no encoding. The comments request below extends
  // this same path.
  const std::string path = fmt::format("/repos/{}/{}/issues/{}", encode_segment(*owner), encode_segment(*repo), *number);
  auto issue_req = request(http::Method::get, *token, path);
  auto issue_sent = send_for_json(client_, std::move(issue_req));
  ApiAnswer issue = co_await std::move(issue_sent);
  // The requests run one after the other, so an issue that cannot be fetched ends the call before
  // its comments are asked for.
  if (!issue) co_return util::unexpected(issue.error());

  std::vector<std::string> labels;
  for (const Json& label : array_member(*issue, "labels")) {
    const Json& name = member(label, "name");
    // A label without a string name is left out, so the joined list has no empty entries.
    if (name.is_string()) labels.push_back(name.get<std::string>());
  }

  auto comments_req = request(http::Method::get, *token, path + "/comments");
  auto comments_sent = send_for_json(client_, std::move(comments_req));
  ApiAnswer comments = co_await std::move(comments_sent);
  // Failing to get the comments fails the whole call, although the issue itself has already
  // arrived.
  if (!comments) co_return util::unexpected(comments.error());

  // Stays in place unless the answer is an array with at least one entry, so an answer of another
  // shape also reads as no comments.
  std::string comments_text = "댓글 없음";
  if (comments->is_array() && !comments->empty()) {
    std::vector<std::string> texts;
    for (const Json& c : *comments) {
      texts.push_back(
          fmt::format("[{}] {}:\n{}", text_member(c, "created_at"), login_of(c), text_member(c, "body")));
    }
    // The count is that of the comments received in this one answer, not a total reported by
    // GitHub.
    comments_text = fmt::format("댓글 ({}개):\n\n{}", comments->size(), join(texts, kSeparator));
  }

  github_logger().info("GitHub 이슈 조회 완료", {{"owner", *owner}, {"repo", *repo}, {"number", *number}});
  // The number in the heading is the one the caller asked for; the other fields come from the
  // answer.
  co_return text_result(fmt::format(
      "[{}] #{}: {}\n상태: {} | 작성자: {} | 라벨: {}\n생성일: {} | 수정일: {}\nURL: {}\n\n본문:\n{}\n\n{}", kind_of(*issue),
      *number, text_member(*issue, "title"), text_member(*issue, "state"), login_of(*issue), join(labels, ", "),
      text_member(*issue, "created_at"), text_member(*issue, "updated_at"), text_member(*issue, "html_url"),
      text_member(*issue, "body", "(내용 없음)"), comments_text));
}

asio::awaitable<ToolOutcome> GitHubHandler::github_create_issue(ToolArguments arguments) const {
  auto owner = read_text(arguments, "owner");
  if (!owner) co_return missing_argument("owner", "가");
  auto repo = read_text(arguments, "repo");
  if (!repo) co_return missing_argument("repo", "가");
  auto title = read_text(arguments, "title");
  if (!title) co_return missing_argument("title", "이");
  auto body = read_text(arguments, "body");
  // The optional keeps "not given" apart from "given but empty": an absent or non-array argument
  // leaves labels out of the payload, while [] is sent as []. Entries that are not strings are
  // dropped, so ["bug",3] sends ["bug"].
  std::optional<Json> labels;
  if (auto it = arguments.find("labels"); it != arguments.end() && it->second.is_array()) {
    labels = Json::array();
    for (const Json& l : it->second) {
      if (l.is_string()) labels->push_back(l);
    }
  }
  // By now the arguments have been checked, and this is the last step that can fail before the
  // POST; up to here a failed call has created nothing.
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());

  Json payload = Json::object();
  payload["title"] = *title;
  // Left out when the argument is absent or not a string; an empty string is still sent.
  if (body) payload["body"] = *body;
  if (labels) payload["labels"] = std::move(*labels);
  auto req = request(http::Method::post, *token,
                     fmt::format("/repos/{}/{}/issues", encode_segment(*owner), encode_segment(*repo)));
  req.json(payload);
  auto sent = send_for_json(client_, std::move(req));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  // The number is assigned by GitHub and so can only come from the answer, whereas the title
  // reported below is the one the caller gave.
  const auto number = count_member(*answer, "number");
  github_logger().info("GitHub 이슈 생성 완료", {{"owner", *owner}, {"repo", *repo}, {"number", number}});
  co_return text_result(
      fmt::format("이슈 생성 완료\n#{}: {}\nURL: {}", number, *title, text_member(*answer, "html_url")));
}

asio::awaitable<ToolOutcome> GitHubHandler::github_list_prs(ToolArguments arguments) const {
  auto owner = read_text(arguments, "owner");
  if (!owner) co_return missing_argument("owner", "가");
  auto repo = read_text(arguments, "repo");
  if (!repo) co_return missing_argument("repo", "가");
  // The value is not checked against a list here; it is encoded into the URL and repeated in the
  // result text, so the reader sees which filter applied.
  const std::string state = read_text(arguments, "state").value_or("open");
  const auto max_results = read_count(arguments, "max_results").value_or(10);
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());

  auto req = request(http::Method::get, *token,
                     fmt::format("/repos/{}/{}/pulls?state={}&per_page={}", encode_segment(*owner),
                                 encode_segment(*repo), encode_segment(state), max_results));
  auto sent = send_for_json(client_, std::move(req));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  // An answer that is not an array is reported like an empty list, which also means the loop below
  // runs over an array with at least one entry.
  if (!answer->is_array() || answer->empty()) co_return text_result(fmt::format("PR이 없습니다 (state: {}).", state));
  std::vector<std::string> texts;
  for (const Json& pr : *answer) {
    const Json& draft = member(pr, "draft");
    // Only a boolean true adds the draft mark; a missing or differently typed member adds nothing.
    // The arrow runs from the branch holding the changes (head) to the one they are to be merged
    // into (base).
    texts.push_back(fmt::format("#{}: {}{}\n상태: {} | 작성자: {} | {} -> {}\n{}", count_member(pr, "number"),
                                text_member(pr, "title"), draft.is_boolean() && draft.get<bool>() ? " [Draft]" : "",
                                text_member(pr, "state"), login_of(pr), text_member(member(pr, "head"), "ref"),
                                text_member(member(pr, "base"), "ref"), text_member(pr, "html_url")));
  }
  github_logger().info("GitHub PR 목록 조회 완료",
                {{"owner", *owner}, {"repo", *repo}, {"state", state}, {"count", answer->size()}});
  // This endpoint answers with a bare array and no total, so the count is the number of entries
  // received, unlike the pair of numbers the searches show.
  co_return text_result(fmt::format("PR 목록 ({}, {}건):\n\n{}", state, answer->size(), join(texts, kSeparator)));
}

}  // namespace quorvel::core::mcp::builtin

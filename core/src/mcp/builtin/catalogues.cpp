/*
 * Describes the tools of the GitHub, Jira, Notion and Slack servers as data: name, description,
 * argument schema, title and a kind such as kReading or kCreating. Each function fills a fresh
 * vector through the helpers of frame.hpp and returns it, with no state kept between calls. In
 * object_schema the first list holds the arguments and the second names the required ones. A name
 * or argument changed here has to change in the code that handles the call as well.
 */
#include "mcp/builtin/catalogues.hpp"

#include "mcp/builtin/frame.hpp"

namespace quorvel::core::mcp::builtin {

namespace {

// The text states the default of 10 in words, so each count_arg that uses it also passes 10. A
// tool with another default needs its own text, as the Slack limits have.
constexpr std::string_view kMaxResults = "최대 결과 수 (기본값: 10)";

}  // namespace

// The order of the push_back calls is the order in which a client sees the tools.
std::vector<types::ToolDefinition> github_tools() {
  // Built once and copied into the three schemas that take them, so the wording for owner and
  // repository stays the same across those tools.
  const Json owner = text_arg("저장소 소유자");
  const Json repo = text_arg("저장소 이름");
  std::vector<types::ToolDefinition> tools;
  tools.push_back(tool_definition(
      "github_search_repos", "GitHub 저장소 검색",
      object_schema({{"query", text_arg("검색 쿼리 (GitHub 검색 문법 지원)")}, {"max_results", count_arg(kMaxResults, 10)}},
                    {"query"}),
      "GitHub 저장소 검색", kReading));
  tools.push_back(tool_definition(
      "github_search_issues", "GitHub 이슈/PR 검색",
      object_schema({{"query", text_arg("검색 쿼리 (예: repo:owner/name is:open label:bug)")},
                     {"max_results", count_arg(kMaxResults, 10)}},
                    {"query"}),
      "GitHub 이슈/PR 검색", kReading));
  // `number` has no default because it is required: there is no sensible issue to fall back to.
  tools.push_back(tool_definition(
      "github_get_issue", "GitHub 이슈/PR 상세 조회 (댓글 포함)",
      object_schema({{"owner", owner}, {"repo", repo}, {"number", count_arg("이슈/PR 번호")}}, {"owner", "repo", "number"}),
      "GitHub 이슈/PR 상세", kReading));
  // An array property also has to say what its elements are, so it is completed here before it
  // goes into the schema. The elements are strings, one per label.
  Json labels = schema_property("array", "라벨 목록 (선택)");
  labels["items"] = Json{{"type", "string"}};
  tools.push_back(tool_definition("github_create_issue", "GitHub 이슈 생성",
                                  object_schema({{"owner", owner},
                                                 {"repo", repo},
                                                 {"title", text_arg("이슈 제목")},
                                                 {"body", text_arg("이슈 본문 (선택)")},
                                                 {"labels", labels}},
                                                {"owner", "repo", "title"}),
                                  "GitHub 이슈 생성", kCreating));
  // `state` carries its default both in the description and as the schema value; keep the two
  // equal. The schema only tells the caller about "open"; building the catalogue applies nothing.
  tools.push_back(tool_definition(
      "github_list_prs", "GitHub PR 목록 조회",
      object_schema({{"owner", owner},
                     {"repo", repo},
                     {"state", schema_property("string", "PR 상태 (open, closed, all, 기본값: open)", "open")},
                     {"max_results", count_arg(kMaxResults, 10)}},
                    {"owner", "repo"}),
      "GitHub PR 목록", kReading));
  return tools;
}

std::vector<types::ToolDefinition> jira_tools() {
  // Shared by the tools that work on an existing issue. Creating one takes a project key instead,
  // since a new issue has no key yet.
  const Json issue_key = text_arg("이슈 키 (예: PROJ-123)");
  std::vector<types::ToolDefinition> tools;
  tools.push_back(tool_definition(
      "jira_search_issues", "JQL로 Jira 이슈 검색",
      object_schema({{"jql", text_arg("JQL 쿼리 (예: project = PROJ AND status = Open)")},
                     {"max_results", count_arg(kMaxResults, 10)}},
                    {"jql"}),
      "Jira 이슈 검색", kReading));
  tools.push_back(tool_definition("jira_get_issue", "Jira 이슈 상세 조회", object_schema({{"issue_key", issue_key}}, {"issue_key"}),
                                  "Jira 이슈 상세", kReading));
  // Only the project and the title are required; the issue type is offered with "Task" as its
  // default, again in words and as a value.
  tools.push_back(tool_definition(
      "jira_create_issue", "Jira 이슈 생성",
      object_schema({{"project_key", text_arg("프로젝트 키 (예: PROJ)")},
                     {"summary", text_arg("이슈 제목")},
                     {"description", text_arg("이슈 설명 (선택)")},
                     {"issue_type", schema_property("string", "이슈 유형 (기본값: Task)", "Task")}},
                    {"project_key", "summary"}),
      "Jira 이슈 생성", kCreating));
  // Both editable fields are optional in the schema, so it also admits a call that names the issue
  // and no change.
  tools.push_back(tool_definition(
      "jira_update_issue", "Jira 이슈 수정 (제목, 설명)",
      object_schema({{"issue_key", issue_key},
                     {"summary", text_arg("수정할 제목 (선택)")},
                     {"description", text_arg("수정할 설명 (선택)")}},
                    {"issue_key"}),
      "Jira 이슈 수정", kUpdating));
  tools.push_back(tool_definition("jira_add_comment", "Jira 이슈에 댓글 추가",
                                  object_schema({{"issue_key", issue_key}, {"comment", text_arg("댓글 내용")}},
                                                {"issue_key", "comment"}),
                                  "Jira 댓글 추가", kCreating));
  return tools;
}

std::vector<types::ToolDefinition> notion_tools() {
  std::vector<types::ToolDefinition> tools;
  tools.push_back(tool_definition(
      "notion_search", "Notion 페이지/데이터베이스 검색",
      object_schema({{"query", text_arg("검색 쿼리")}, {"max_results", count_arg(kMaxResults, 10)}}, {"query"}),
      "Notion 검색", kReading));
  tools.push_back(tool_definition("notion_read_page", "Notion 페이지 내용 읽기 (메타데이터 + 블록 내용)",
                                  object_schema({{"page_id", text_arg("페이지 ID (UUID 형식)")}}, {"page_id"}),
                                  "Notion 페이지 읽기", kReading));
  // `content` is not in the required list, so a page may be created with a title alone. One
  // `parent_id` serves for a database or a page, and the schema does not ask which.
  tools.push_back(tool_definition(
      "notion_create_page", "Notion 페이지 생성 (데이터베이스 또는 페이지 하위)",
      object_schema({{"parent_id", text_arg("부모 데이터베이스 또는 페이지 ID")},
                     {"title", text_arg("페이지 제목")},
                     {"content", text_arg("페이지 본문 (plain text, 줄바꿈으로 단락 구분)")}},
                    {"parent_id", "title"}),
      "Notion 페이지 생성", kCreating));
  // `properties` is a bare object with no inner schema, because its members depend on the page;
  // the caller has to know Notion's own format.
  tools.push_back(tool_definition(
      "notion_update_page", "Notion 페이지 속성 수정",
      object_schema({{"page_id", text_arg("페이지 ID")},
                     {"properties", schema_property("object", "수정할 속성 (Notion properties 형식)")}},
                    {"page_id", "properties"}),
      "Notion 페이지 수정", kUpdating));
  return tools;
}

// Slack identifies a message by its `ts` value, which is why threads are named by the parent's
// `ts` and passed as text.
std::vector<types::ToolDefinition> slack_tools() {
  std::vector<types::ToolDefinition> tools;
  // Marked kCreating like the other tools that add something, although `thread_ts` may direct the
  // message into an existing thread.
  tools.push_back(tool_definition(
      "slack_send_message", "Slack 채널에 메시지 전송",
      object_schema({{"channel", text_arg("채널명 또는 채널 ID (예: #general, C01234ABCDE)")},
                     {"text", text_arg("전송할 메시지 텍스트")},
                     {"thread_ts", text_arg("스레드 답글로 보낼 경우 부모 메시지의 ts 값 (선택)")}},
                    {"channel", "text"}),
      "Slack 메시지 전송", kCreating));
  tools.push_back(tool_definition(
      "slack_search_messages", "Slack 메시지 검색",
      object_schema({{"query", text_arg("검색 쿼리 (Slack 검색 문법 지원, 예: from:user, in:#channel, has:link)")},
                     {"max_results", count_arg(kMaxResults, 10)}},
                    {"query"}),
      "Slack 메시지 검색", kReading));
  // The required list is empty on purpose: the tool can be called with no arguments. The limit has
  // its own text because its default is 100, not 10.
  tools.push_back(tool_definition("slack_list_channels", "Slack 채널 목록 조회",
                                  object_schema({{"limit", count_arg("최대 채널 수 (기본값: 100)", 100)}}, {}),
                                  "Slack 채널 목록", kReading));
  // `thread_ts` stays out of the required list because its description offers the channel history
  // when it is absent; only the channel is needed in both cases.
  tools.push_back(tool_definition(
      "slack_read_thread", "Slack 스레드 또는 채널 메시지 읽기",
      object_schema({{"channel", text_arg("채널 ID")},
                     {"thread_ts", text_arg("스레드의 부모 메시지 ts 값 (선택 — 없으면 채널 히스토리 조회)")},
                     {"limit", count_arg("최대 메시지 수 (기본값: 20)", 20)}},
                    {"channel"}),
      "Slack 메시지 읽기", kReading));
  return tools;
}

}  // namespace quorvel::core::mcp::builtin

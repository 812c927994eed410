/*
 * Serves four Notion tools by sending JSON requests and laying the answers out as text. call_tool
 * selects an operation, which validates its arguments before it reads the token from disk, then
 * awaits send and formats what comes back. send joins the base address and path and adds the
 * bearer token and version header for all of them. Reading a page takes two requests in sequence,
 * one for its properties and one for its blocks; the other operations make one. An error from any
 * stage ends the operation and is passed on unchanged.
 */
#include "mcp/builtin/notion.hpp"

#include "mcp/builtin/catalogues.hpp"
#include "mcp/builtin/notion_blocks.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel::core::mcp::builtin {

namespace asio = boost::asio;
namespace http = util::http;

namespace {

const util::log::Logger& notion_logger() { return util::log::Logger::get("quorvel_core::mcp::builtin::notion"); }

constexpr std::string_view kNoTitle = "(제목 없음)";

// The first "plain_text" of a non-empty title array, if it is a string.
std::optional<std::string> first_plain_text(const Json& title) {
  // front() on an empty array is undefined, so emptiness is tested before the first element is
  // touched.
  if (!title.is_array() || title.empty()) return std::nullopt;
  const Json& t = member(title.front(), "plain_text");
  if (!t.is_string()) return std::nullopt;
  return t.get<std::string>();
}

// The first property (in key order) of type "title" whose text can be read.
std::string page_title(const Json& page) {
  const Json& properties = member(page, "properties");
  if (!properties.is_object()) return std::string(kNoTitle);
  // The title property can bear any name in a Notion database, so it is found by its type:
  // {"Name": {"type": "title", "title": [...]}} matches through "type", not through "Name".
  for (const auto& [name, value] : properties.items()) {
    const Json& type = member(value, "type");
    // is_string() has to come first, since get<std::string>() throws on any other JSON type.
    if (!type.is_string() || type.get<std::string>() != "title") continue;
    // A title property without readable text does not end the search; the loop goes on, and the
    // placeholder is returned when no property yields a title.
    if (auto t = first_plain_text(member(value, "title"))) return *t;
  }
  return std::string(kNoTitle);
}

// Builds the block Notion expects for one paragraph: the text sits at
// paragraph.rich_text[0].text.content, and the member "paragraph" must bear the same name as the
// value of "type".
Json paragraph_block(std::string text) {
  Json rich = Json::object();
  rich["type"] = "text";
  rich["text"] = Json{{"content", std::move(text)}};
  Json block = Json::object();
  block["object"] = "block";
  block["type"] = "paragraph";
  block["paragraph"] = Json{{"rich_text", Json::array({std::move(rich)})}};
  return block;
}

}  // namespace

types::InitializeResult NotionHandler::server_info() const {
  return builtin::server_info(info::notion_name, info::notion_instructions);
}

std::vector<types::ToolDefinition> NotionHandler::list_tools() const { return notion_tools(); }

asio::awaitable<ToolOutcome> NotionHandler::call_tool(std::string name, ToolArguments arguments) {
  // The names here are what dispatch_tool is given to match against, so they have to agree with
  // those in notion_tools(). The size 4 must follow the number of rows.
  static constexpr std::array<std::pair<std::string_view, ToolOperation<NotionHandler>>, 4> kTools{{
      {"notion_search", &NotionHandler::notion_search},
      {"notion_read_page", &NotionHandler::notion_read_page},
      {"notion_create_page", &NotionHandler::notion_create_page},
      {"notion_update_page", &NotionHandler::notion_update_page},
  }};
  auto op = dispatch_tool<NotionHandler>(this, kTools, std::move(name), std::move(arguments));
  ToolOutcome r = co_await std::move(op);
  co_return r;
}

util::Expected<util::SecretString, BuiltinHandlerError> NotionHandler::read_token() {
  return read_service_token("notion",
                            "Notion 토큰이 없습니다. ~/.quorvel/notion-token.txt에 Integration Token을 저장하세요");
}

std::string NotionHandler::database_id(const std::string& parent_id) {
  // The cast matters where char is signed: there a byte such as 0xC3 is negative and would pass a
  // plain comparison with 0x80.
  const bool ascii = std::all_of(parent_id.begin(), parent_id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // An id with characters of several bytes is left whole rather than cut inside one.
  if (parent_id.size() != 32 || !ascii || parent_id.find('-') != std::string::npos) return parent_id;
  // The groups start at 0, 8, 12, 16 and 20, so 0123456789abcdef0123456789abcdef becomes
  // 01234567-89ab-cdef-0123-456789abcdef. The characters are not tested for being hexadecimal
  // digits.
  return fmt::format("{}-{}-{}-{}-{}", parent_id.substr(0, 8), parent_id.substr(8, 4), parent_id.substr(12, 4),
                     parent_id.substr(16, 4), parent_id.substr(20));
}

asio::awaitable<ApiAnswer> NotionHandler::send(http::Method method, util::SecretString token, std::string path,
                                               std::optional<Json> body) const {
  http::Request req(method, base_url_ + path);
  req.bearer(token);
  // Notion requires this header and shapes its answers by it. The member names read in this code
  // belong to that version, so a change here means checking the parsing as well.
  req.header("Notion-Version", "2022-06-28");
  if (body) req.json(*body);
  auto sent = send_for_json(client_, std::move(req));
  ApiAnswer answer = co_await std::move(sent);
  co_return answer;
}

asio::awaitable<ToolOutcome> NotionHandler::notion_search(ToolArguments arguments) const {
  auto query = read_text(arguments, "query");
  if (!query) co_return missing_argument("query", "가");
  const auto page_size = read_count(arguments, "max_results").value_or(10);
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());

  Json body = Json::object();
  body["query"] = *query;
  body["page_size"] = page_size;
  auto sent = send(http::Method::post, std::move(*token), "/search", std::move(body));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  const auto& results = array_member(*answer, "results");
  if (results.empty()) co_return text_result("검색 결과가 없습니다.");
  std::vector<std::string> entries;
  for (const Json& r : results) {
    const std::string object = text_member(r, "object");
    // A page keeps its title among its properties, while a database has a title array at the top
    // level of the result; both fall back to the same placeholder.
    std::string title =
        object == "page" ? page_title(r) : first_plain_text(member(r, "title")).value_or(std::string(kNoTitle));
    entries.push_back(
        fmt::format("[{}] {}\nID: {}\nURL: {}", object, title, text_member(r, "id"), text_member(r, "url")));
  }
  // The count is the number of results in this answer, not of all matches in the workspace.
  co_return text_result(fmt::format("검색 결과 ({}건):\n\n{}", results.size(), join(entries, "\n\n---\n\n")));
}

asio::awaitable<ToolOutcome> NotionHandler::notion_read_page(ToolArguments arguments) const {
  auto page_id = read_text(arguments, "page_id");
  if (!page_id) co_return missing_argument("page_id", "가");
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());

  // Encoded once and used in both paths below, so the two requests address the same page.
  const std::string segment = encode_segment(*page_id);
  // The token is copied here because the second request needs it too; that one may move it, being
  // the last use.
  auto page_sent = send(http::Method::get, *token, "/pages/" + segment, std::nullopt);
  ApiAnswer page = co_await std::move(page_sent);
  if (!page) co_return util::unexpected(page.error());
  const std::string title = page_title(*page);
  const std::string url = text_member(*page, "url");

  auto blocks_sent = send(http::Method::get, std::move(*token), "/blocks/" + segment + "/children", std::nullopt);
  ApiAnswer blocks = co_await std::move(blocks_sent);
  if (!blocks) co_return util::unexpected(blocks.error());
  std::vector<std::string> lines;
  for (const Json& b : array_member(*blocks, "results")) lines.push_back(notion_block_to_text(b));

  notion_logger().info("Notion 페이지 읽기 완료", {{"page_id", *page_id}, {"title", title}});
  // A page whose answer lists no blocks shows (내용 없음) in place of its text. A page with blocks
  // that are all empty does not: it has lines, if blank ones.
  co_return text_result(fmt::format("# {}\nURL: {}\n\n{}", title, url, lines.empty() ? "(내용 없음)" : join(lines, "\n")));
}

asio::awaitable<ToolOutcome> NotionHandler::notion_create_page(ToolArguments arguments) const {
  auto parent_id = read_text(arguments, "parent_id");
  if (!parent_id) co_return missing_argument("parent_id", "가");
  auto title = read_text(arguments, "title");
  if (!title) co_return missing_argument("title", "이");
  auto content = read_text(arguments, "content");
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());

  Json title_text = Json::object();
  title_text["text"] = Json{{"content", *title}};
  Json body = Json::object();
  // The parent is sent as a database, so parent_id has to be a database's id and not a page's.
  body["parent"] = Json{{"database_id", database_id(*parent_id)}};
  // The outer "title" selects the property and the inner one holds its value, an array of text
  // pieces with a single element here.
  body["properties"] = Json{{"title", Json{{"title", Json::array({std::move(title_text)})}}}};
  if (content) {
    Json children = Json::array();
    std::size_t start = 0;
    // Makes one paragraph per line and keeps empty ones. For "a\n\nb" start takes the values 0, 2
    // and 3, giving "a", "" and "b"; a line feed at the end gives a last empty paragraph. start is
    // at most the length of the text, so substr does not throw.
    while (true) {
      const auto lf = content->find('\n', start);
      children.push_back(paragraph_block(content->substr(start, lf == std::string::npos ? std::string::npos : lf - start)));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    body["children"] = std::move(children);
  }
  auto sent = send(http::Method::post, std::move(*token), "/pages", std::move(body));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  const std::string id = text_member(*answer, "id");
  notion_logger().info("Notion 페이지 생성 완료", {{"page_id", id}, {"title", *title}});
  co_return text_result(fmt::format("페이지 생성 완료\nID: {}\n제목: {}\nURL: {}", id, *title, text_member(*answer, "url")));
}

asio::awaitable<ToolOutcome> NotionHandler::notion_update_page(ToolArguments arguments) const {
  auto page_id = read_text(arguments, "page_id");
  if (!page_id) co_return missing_argument("page_id", "가");
  // Looked up directly and not through read_text, because the value is a JSON structure. It goes
  // into the request as given, so the caller must already use Notion's property format.
  auto properties = arguments.find("properties");
  if (properties == arguments.end()) co_return missing_argument("properties", "가");
  auto token = read_token();
  if (!token) co_return util::unexpected(token.error());

  Json body = Json::object();
  body["properties"] = properties->second;
  auto sent = send(http::Method::patch, std::move(*token), "/pages/" + encode_segment(*page_id), std::move(body));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());

  const std::string id = text_member(*answer, "id");
  notion_logger().info("Notion 페이지 수정 완료", {{"page_id", id}});
  co_return text_result(fmt::format("페이지 수정 완료 (ID: {})", id));
}

}  // namespace quorvel::core::mcp::builtin

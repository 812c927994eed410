/*
 * Turns Drive tool calls into Drive REST requests and the answers into Korean plain text. Search,
 * list and info make one metadata request each; read asks for metadata first and then exports,
 * downloads or declines to show the content, depending on the MIME type; upload posts metadata and
 * content in one request. File content passes through api_get_text, which bounds what is received,
 * and then cut_content, which bounds what is shown. A small parser checks a caller's media type
 * before it is used as a part header.
 */
#include "mcp/builtin/drive.hpp"

#include "mcp/builtin/google_catalogues.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace quorvel::core::mcp::builtin {

namespace asio = boost::asio;
namespace http = util::http;

namespace {

const util::log::Logger& drive_logger() { return util::log::Logger::get("quorvel_core::mcp::builtin::drive"); }

constexpr std::string_view kDriveName = "Google Drive (내장)";
constexpr std::string_view kDriveInstructions = "Quorvel 내장 Google Drive MCP 서버";
constexpr std::string_view kNoName = "(이름 없음)";
// Drive stores folders as files with this MIME type; drive_list uses it to choose the label of an
// entry.
constexpr std::string_view kFolderType = "application/vnd.google-apps.folder";

// Raw bytes received at most for a read: four per shown byte covers every charset
// (UTF-32 takes four bytes per character), and a few more find the character boundary.
constexpr std::size_t kReceiveLimit = DriveHandler::kContentLimit * 4 + 4;

// Pairs a Google-native type with the format it is exported to. Such files have no stored bytes to
// download, so they can be read only through an export.
struct ExportType {
  std::string_view google_type;
  std::string_view export_type;
};
constexpr std::array<ExportType, 3> kExportTypes{{
    {"application/vnd.google-apps.document", "text/plain"},
    {"application/vnd.google-apps.spreadsheet", "text/csv"},
    {"application/vnd.google-apps.presentation", "text/plain"},
}};

// nullopt means "not exported", and the caller goes on to treat the file as an ordinary one. The
// match is exact, so a type with parameters would not be found.
std::optional<std::string_view> export_type_of(std::string_view mime_type) {
  for (const auto& e : kExportTypes)
    if (e.google_type == mime_type) return e.export_type;
  return std::nullopt;
}

// The characters HTTP allows in a token; separators such as "/", ";", "=" and the space are not
// among them, which is what ends a token.
bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Consumes a token at `i`; false when there is none.
bool token_at(std::string_view s, std::size_t& i) {
  // On failure `i` has not moved, so another form can be tried at the same place, as
  // valid_media_type does with a quoted string.
  const std::size_t start = i;
  while (i < s.size() && is_tchar(s[i])) ++i;
  return i > start;
}

// Consumes nothing when there is no space or tab, so it never fails.
void skip_ows(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Consumes a quoted-string at `i` (printable ASCII, tab, backslash escapes).
bool quoted_at(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    // The escaped character is stepped onto here and so cannot end the string, but it still has to
    // pass the range check below. A backslash as the last character fails.
    if (c == '\\') {
      if (++i >= s.size()) return false;
    }
    const auto u = static_cast<unsigned char>(s[i]);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  // The input ended before the closing quote. Unlike token_at, a failure here may leave `i`
  // further on, so the caller must give up.
  return false;
}

}  // namespace

types::InitializeResult DriveHandler::server_info() const { return builtin::server_info(kDriveName, kDriveInstructions); }

std::vector<types::ToolDefinition> DriveHandler::list_tools() const { return drive_tools(); }

asio::awaitable<ToolOutcome> DriveHandler::call_tool(std::string name, ToolArguments arguments) {
  static constexpr std::array<std::pair<std::string_view, ToolOperation<DriveHandler>>, 5> kTools{{
      {"drive_search", &DriveHandler::drive_search},
      {"drive_read", &DriveHandler::drive_read},
      {"drive_list", &DriveHandler::drive_list},
      {"drive_upload", &DriveHandler::drive_upload},
      {"drive_get_info", &DriveHandler::drive_get_info},
  }};
  auto op = dispatch_tool<DriveHandler>(this, kTools, std::move(name), std::move(arguments));
  ToolOutcome r = co_await std::move(op);
  co_return r;
}

// A plain, case-sensitive substring test after the "text/" prefix, so "application/json" and
// "image/svg+xml" both count as text. The answer decides whether drive_read downloads the file.
bool DriveHandler::is_text_mime(std::string_view mime_type) {
  if (mime_type.starts_with("text/")) return true;
  for (std::string_view word : {"json", "xml", "yaml", "javascript", "typescript", "markdown", "csv"})
    if (mime_type.find(word) != std::string_view::npos) return true;
  return false;
}

// Accepts type "/" subtype followed by any number of parameters, and the whole string must be used
// up. "text/plain; charset=utf-8" passes; "text" fails for want of a slash.
bool DriveHandler::valid_media_type(std::string_view s) {
  std::size_t i = 0;
  if (!token_at(s, i) || i >= s.size() || s[i] != '/') return false;
  ++i;
  if (!token_at(s, i)) return false;
  // One pass per parameter. The string may end only here, after optional blanks, so "text/plain "
  // is accepted while "text/plain;" fails because a name must follow the semicolon.
  for (;;) {
    skip_ows(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_ows(s, i);
    if (!token_at(s, i) || i >= s.size() || s[i] != '=') return false;
    ++i;
    if (!token_at(s, i) && !quoted_at(s, i)) return false;
  }
}

// Drive sends sizes as JSON strings, so a JSON number gives 0, as do a missing value, an empty
// string and text with other characters. 0 therefore means "unknown" as well as "empty".
std::uint64_t DriveHandler::parse_size(const Json& size) {
  if (!size.is_string()) return 0;
  std::string_view s = size.get_ref<const std::string&>();
  // from_chars does not accept a leading plus, so one is removed: "+12" gives 12, while "++12"
  // still fails the digit check.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Only overflow can still get here, as with "99999999999999999999", which exceeds 64 bits and
  // gives 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Returns the text unchanged if it arrived whole and fits the limit; otherwise shows its beginning
// and a note with the total size.
std::string DriveHandler::cut_content(const Fetched& fetched, std::uint64_t reported_size) {
  const std::string& text = fetched.text;
  if (!fetched.cut_short && text.size() <= kContentLimit) return text;
  std::uint64_t total = text.size();
  // When receiving stopped early, text.size() is only a lower bound. Without a Content-Length,
  // 4000000 received bytes and a reported size of 9000000 give 9000000; a reported size of 0 gives
  // 4000000.
  if (fetched.cut_short) total = fetched.content_length ? *fetched.content_length : std::max<std::uint64_t>(reported_size, total);
  // Cutting at a character boundary keeps a multi-byte character from being split, so slightly
  // fewer bytes than the limit may be kept.
  const std::size_t keep = util::utf8_floor(text, kContentLimit);
  return fmt::format("{}\n\n... (전체 {}바이트 중 앞부분만 표시)", std::string_view(text).substr(0, keep), total);
}

std::string DriveHandler::api_url(std::string_view path) const { return options_.api_host + "/drive/v3" + std::string(path); }

// Fetches a body as text, for exports and downloads alike, and records what cut_content needs to
// tell a whole body from a shortened one.
asio::awaitable<util::Expected<DriveHandler::Fetched, BuiltinHandlerError>> DriveHandler::api_get_text(
    std::string url, util::SecretString token) const {
  http::Request req(http::Method::get, std::move(url));
  req.bearer(token);
  // Bounds the memory a large file can take; reaching the limit is reported through cut_short
  // instead of as an error.
  req.receive_limit = kReceiveLimit;
  auto sent = client_.send(std::move(req));
  auto resp = co_await std::move(sent);
  if (!resp) co_return util::unexpected(BuiltinHandlerError::api(resp.error().display()));
  // The body is read before the status is judged, because a failed request's body goes into the
  // error message. If that body cannot be read, the message keeps the status and an empty text.
  auto read = resp->text();
  auto body = co_await std::move(read);
  if (!resp->is_success()) {
    std::string text = body ? std::move(*body) : std::string();
    co_return util::unexpected(BuiltinHandlerError::api("HTTP " + resp->status_text() + ": " + text));
  }
  if (!body) co_return util::unexpected(BuiltinHandlerError::api(body.error().display()));
  Fetched f;
  f.text = std::move(*body);
  f.cut_short = resp->cut_short();
  // The header is wrapped in a Json string so that parse_size can apply its digit and overflow
  // checks to it. Without the header content_length stays unset and cut_content uses the reported
  // size.
  if (auto length = resp->header("Content-Length")) f.content_length = parse_size(Json(*length));
  co_return f;
}

// `query` is already an expression in Drive's query language and is only URL-encoded, unlike
// drive_list, which builds its own expression from an id.
asio::awaitable<ToolOutcome> DriveHandler::drive_search(ToolArguments arguments) const {
  auto query = read_text(arguments, "query");
  if (!query) co_return missing_argument("query", "가");
  const auto max_results = read_count(arguments, "maxResults").value_or(10);
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  // Drive returns only the members named in `fields`, so a member shown below must also be listed
  // here.
  auto fetched = get_json(api_url(fmt::format("/files?q={}&pageSize={}&fields=files(id,name,mimeType,modifiedTime,size,webViewLink)",
                                              encode_google_value(*query), max_results)),
                          std::move(*token));
  ApiAnswer answer = co_await std::move(fetched);
  if (!answer) co_return util::unexpected(answer.error());
  const auto& files = array_member(*answer, "files");
  if (files.empty()) co_return text_result("검색 결과가 없습니다.");
  std::vector<std::string> blocks;
  for (const Json& f : files) {
    std::string block = fmt::format("ID: {}\n이름: {}\nMIME: {}\n수정일: {}\n크기: {}", text_member(f, "id"),
                                    text_member(f, "name", kNoName), text_member(f, "mimeType"),
                                    text_member(f, "modifiedTime"), text_member(f, "size", "N/A"));
    const std::string link = text_member(f, "webViewLink");
    if (!link.empty()) block += "\n링크: " + link;
    blocks.push_back(std::move(block));
  }
  co_return text_result(fmt::format("검색 결과 ({}건):\n\n{}", files.size(), join(blocks, "\n\n---\n\n")));
}

asio::awaitable<ToolOutcome> DriveHandler::drive_list(ToolArguments arguments) const {
  // "root" is Drive's alias for the top folder of the account, so a call without arguments lists
  // that.
  const std::string folder = read_text(arguments, "folderId").value_or("root");
  const auto max_results = read_count(arguments, "maxResults").value_or(20);
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  // The id as a string literal of Drive's query language.
  std::string literal = "'";
  // A quote in the id would otherwise end the literal early: a'b becomes 'a\'b' in parents. This
  // escaping is for the query language and comes first; URL encoding of the whole expression
  // follows.
  for (char c : folder) {
    if (c == '\\' || c == '\'') literal += '\\';
    literal += c;
  }
  literal += "' in parents";
  auto fetched = get_json(api_url(fmt::format("/files?q={}&pageSize={}&fields=files(id,name,mimeType,modifiedTime,size)",
                                              encode_google_value(literal), max_results)),
                          std::move(*token));
  ApiAnswer answer = co_await std::move(fetched);
  if (!answer) co_return util::unexpected(answer.error());
  const auto& files = array_member(*answer, "files");
  if (files.empty()) co_return text_result(fmt::format("폴더({})에 파일이 없습니다.", folder));
  std::vector<std::string> entries;
  for (const Json& f : files) {
    const std::string mime = text_member(f, "mimeType");
    entries.push_back(fmt::format("{} {}\n  ID: {} | MIME: {} | 수정일: {} | 크기: {}",
                                  mime == kFolderType ? "[폴더]" : "[파일]", text_member(f, "name", kNoName),
                                  text_member(f, "id"), mime, text_member(f, "modifiedTime"),
                                  text_member(f, "size", "N/A")));
  }
  co_return text_result(fmt::format("폴더({}) 내 파일 목록 ({}건):\n\n{}", folder, files.size(), join(entries, "\n")));
}

// The metadata decides the path: Google-native types are exported, other non-text files get a
// notice, and text files are downloaded.
asio::awaitable<ToolOutcome> DriveHandler::drive_read(ToolArguments arguments) const {
  auto file_id = read_text(arguments, "fileId");
  if (!file_id) co_return missing_argument("fileId", "가");
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  const std::string file_path = "/files/" + encode_google_value(*file_id);
  // The token is copied, not moved, because a second request may need it for the content.
  auto fetched = get_json(api_url(file_path + "?fields=mimeType,name,size"), *token);
  ApiAnswer meta = co_await std::move(fetched);
  if (!meta) co_return util::unexpected(meta.error());
  const std::string name = text_member(*meta, "name", kNoName);
  const std::string mime = text_member(*meta, "mimeType");
  const std::uint64_t size = parse_size(member(*meta, "size"));

  // Tested before is_text_mime, which matches none of the three native types and would have them
  // described as binary.
  if (auto export_type = export_type_of(mime)) {
    auto exported = api_get_text(api_url(file_path + "/export?mimeType=" + encode_google_value(*export_type)), *token);
    auto text = co_await std::move(exported);
    if (!text) co_return util::unexpected(text.error());
    co_return text_result(fmt::format("파일: {}\nMIME: {}\nExport 형식: {}\n\n{}", name, mime, *export_type,
                                      cut_content(*text, size)));
  }
  const bool text_type = is_text_mime(mime);
  // The size rules out only non-text files. A text file over the limit is still downloaded, and
  // cut_content shows its beginning.
  if (size > kContentLimit && !text_type)
    co_return text_result(fmt::format(
        "파일: {}\nMIME: {}\n크기: {}바이트\n\n바이너리 파일이거나 크기가 1MB를 초과하여 내용을 표시하지 않습니다.", name,
        mime, size));
  if (!text_type)
    co_return text_result(
        fmt::format("파일: {}\nMIME: {}\n크기: {}바이트\n\n바이너리 파일이므로 내용을 표시하지 않습니다.", name, mime, size));
  auto downloaded = api_get_text(api_url(file_path + "?alt=media"), *token);
  auto text = co_await std::move(downloaded);
  if (!text) co_return util::unexpected(text.error());
  co_return text_result(fmt::format("파일: {}\nMIME: {}\n크기: {}바이트\n\n{}", name, mime, size, cut_content(*text, size)));
}

asio::awaitable<ToolOutcome> DriveHandler::drive_upload(ToolArguments arguments) const {
  auto name = read_text(arguments, "name");
  if (!name) co_return missing_argument("name", "이");
  auto content = read_text(arguments, "content");
  if (!content) co_return missing_argument("content", "가");
  const std::string mime = read_text(arguments, "mimeType").value_or("text/plain");
  auto folder = read_text(arguments, "folderId");
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  Json metadata = Json::object();
  metadata["name"] = *name;
  metadata["mimeType"] = mime;
  // Without `folderId` no parent is sent, and Drive puts the file in the account's top folder.
  if (folder) metadata["parents"] = Json::array({*folder});
  // A media type that is not one could not travel in the part's header as given.
  if (!valid_media_type(mime)) {
    // The error is built locally with the HTTP layer's builder kind, so it reads like a request
    // that could not be formed. Nothing has been sent at this point.
    http::Error refused;
    refused.kind = http::Error::Kind::builder;
    co_return util::unexpected(BuiltinHandlerError::api(refused.display()));
  }
  http::Request req(http::Method::post,
                    options_.api_host + "/upload/drive/v3/files?uploadType=multipart&fields=id,name,mimeType,size,webViewLink");
  req.bearer(*token);
  // Drive expects the metadata part before the content part, so the order of these two calls
  // matters.
  req.part({"metadata", "application/json; charset=UTF-8", metadata.dump(), std::nullopt});
  // `content` is moved because it can be large and is not needed again; `name` is still used for
  // the log and the reply.
  req.part({"file", mime, std::move(*content), std::nullopt});
  auto sent = send_for_json(client_, std::move(req));
  ApiAnswer answer = co_await std::move(sent);
  if (!answer) co_return util::unexpected(answer.error());
  const std::string id = text_member(*answer, "id", "unknown");
  drive_logger().info("Drive 파일 업로드 완료", {{"file_id", id}, {"name", *name}});
  std::string text = fmt::format("파일 업로드 완료\nID: {}\n이름: {}", id, *name);
  const std::string link = text_member(*answer, "webViewLink");
  if (!link.empty()) text += "\n링크: " + link;
  co_return text_result(std::move(text));
}

asio::awaitable<ToolOutcome> DriveHandler::drive_get_info(ToolArguments arguments) const {
  auto file_id = read_text(arguments, "fileId");
  if (!file_id) co_return missing_argument("fileId", "가");
  auto ask = access_token();
  auto token = co_await std::move(ask);
  if (!token) co_return util::unexpected(token.error());

  auto fetched = get_json(api_url("/files/" + encode_google_value(*file_id) +
                                  "?fields=id,name,mimeType,modifiedTime,size,webViewLink,owners,shared"),
                          std::move(*token));
  ApiAnswer answer = co_await std::move(fetched);
  if (!answer) co_return util::unexpected(answer.error());
  const Json& f = *answer;
  // Anything but a JSON true, including a missing member, is shown as "false".
  const Json& shared = member(f, "shared");
  std::string text = fmt::format("ID: {}\n이름: {}\nMIME: {}\n수정일: {}\n크기: {}\n공유 여부: {}", *file_id,
                                 text_member(f, "name", kNoName), text_member(f, "mimeType"),
                                 text_member(f, "modifiedTime"), text_member(f, "size", "N/A"),
                                 shared.is_boolean() && shared.get<bool>() ? "true" : "false");
  std::vector<std::string> owners;
  for (const Json& o : array_member(f, "owners")) {
    const std::string email = text_member(o, "emailAddress");
    // Owners without an email are left out, and the owner line disappears when none remain.
    if (!email.empty()) owners.push_back(fmt::format("{} <{}>", text_member(o, "displayName"), email));
  }
  if (!owners.empty()) text += "\n소유자: " + join(owners, ", ");
  const std::string link = text_member(f, "webViewLink");
  if (!link.empty()) text += "\n링크: " + link;
  co_return text_result(std::move(text));
}

}  // namespace quorvel::core::mcp::builtin

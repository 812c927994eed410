/*
 * Keeps one token file per external service under the home directory and checks tokens against the
 * services' HTTP APIs. Saving, loading and deleting all get their path from service_token_path,
 * which refuses unknown ids; loading hands back only a masked token. Jira differs from the others
 * in storing a JSON object with url and email beside the token. Verification touches no file: it
 * works on the fields it is given, sends one request and reports the outcome as JSON.
 */
#include "credential/service_tokens.hpp"

#include "util/atomic_file.hpp"
#include "util/file.hpp"
#include "util/home.hpp"
#include "util/http/client.hpp"
#include "util/json_reader.hpp"
#include "util/secret_string.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::core::credential {

namespace {

constexpr const char* kNoHome = "홈 디렉토리를 찾을 수 없습니다";
constexpr const char* kUnknownService = "알 수 없는 서비스: ";
constexpr const char* kNeedUrl = "url 필드가 필요합니다";
constexpr const char* kNeedEmail = "email 필드가 필요합니다";
constexpr const char* kNeedToken = "token 필드가 필요합니다";
constexpr const char* kDirFailed = "디렉토리 생성 실패: ";
constexpr const char* kSaveFailed = "토큰 저장 실패: ";
constexpr const char* kReadFailed = "토큰 읽기 실패: ";
constexpr const char* kParseFailed = "JSON 파싱 실패: ";
constexpr const char* kTokenDeleteFailed = "토큰 삭제 실패: ";
constexpr const char* kClientFailed = "HTTP 클라이언트 생성 실패: ";
constexpr const char* kJiraUrlRefused = "Jira 주소는 https여야 합니다 (http는 루프백 주소만 허용): ";
constexpr const char* kNotionVersion = "2022-06-28";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Ids match exactly, case included. Since the names are fixed here, the caller's id never becomes
// part of a path; nullptr marks an unknown service.
const char* token_file(std::string_view id) {
  if (id == "github") return "github-token.txt";
  if (id == "slack") return "slack-token.txt";
  if (id == "notion") return "notion-token.txt";
  if (id == "jira") return "jira-config.json";
  return nullptr;
}

// The pointer refers into fields and holds only as long as that map does. nullptr means the field
// is missing; an empty value is still returned.
const std::string* field(const TokenFields& fields, const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so the top two bits decide.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Follows symbolic links, and a stat that fails for whatever reason reads as absent.
bool exists_at(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Strict dotted quad with the first octet 127.
bool is_loopback_v4(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = j + 1;
    if (j == host.size()) break;
  }
  return parts == 4 && first == 127;
}

// The result of a check that got no usable answer.
nlohmann::json no_answer(std::string error) { return nlohmann::json{{"error", std::move(error)}, {"valid", false}}; }

}  // namespace

// Only builds the path; neither the directory nor the file has to exist.
util::Expected<std::filesystem::path> service_token_path(std::string_view service_id) {
  auto home = util::home_dir();
  if (!home) return util::unexpected(std::string(kNoHome));
  const char* file = token_file(service_id);
  if (file == nullptr) return util::unexpected(kUnknownService + std::string(service_id));
  return *home / ".quorvel" / file;
}

util::Expected<util::SecretString> read_token_file(const std::filesystem::path& path) {
  auto read = util::read_file(path, {.max_bytes = kTokenFileMaxBytes, .regular_only = true});
  if (!read) {
    if (read.error().kind == util::ReadFailure::Kind::too_large) {
      return util::unexpected("file larger than " + std::to_string(kTokenFileMaxBytes) + " bytes");
    }
    return util::unexpected(read.error().display());  // the OS error's, or "not a regular file"
  }
  util::SecretString content(std::move(*read));  // wiped on every way out from here
  // Callers put this text into JSON values, and nlohmann's default dump throws on invalid UTF-8,
  // so bad bytes are turned away here.
  if (!util::is_valid_utf8(content.expose())) return util::unexpected(std::string(kNotUtf8));
  return content;
}

std::string mask_token(std::string_view token) {
  // Sizes are in bytes. Up to eight bytes, four at each end would show the whole token, so nothing
  // of it is shown; "abcdefghijkl" becomes "abcd***ijkl".
  if (token.size() <= 8) return "****";
  std::size_t head = util::utf8_floor(token, 4);
  // The tail start moves forward off a split character, so the tail can show fewer than four bytes
  // but not more. For "abcdefg가나" (13 bytes) it starts at 9, the last byte of 가, and moves to 10,
  // leaving "나".
  std::size_t tail_start = token.size() - 4;
  while (tail_start < token.size() && is_continuation(token[tail_start])) ++tail_start;
  std::string out(token.substr(0, head));
  out += "***";
  out += token.substr(tail_start);
  return out;
}

// The directory is made before the fields are checked, so it can exist after a missing-field
// error. Only a missing field is refused; an empty value is written as it stands.
util::Expected<void> save_service_token(std::string_view service_id, const TokenFields& fields) {
  auto path = service_token_path(service_id);
  if (!path) return util::unexpected(std::move(path).error());
  if (auto dir = util::create_private_dir(path->parent_path()); !dir) {
    return util::unexpected(kDirFailed + dir.error());
  }
  std::string content;
  const std::string* token = field(fields, "token");
  if (service_id == "jira") {
    const std::string* url = field(fields, "url");
    if (url == nullptr) return util::unexpected(std::string(kNeedUrl));
    const std::string* email = field(fields, "email");
    if (email == nullptr) return util::unexpected(std::string(kNeedEmail));
    if (token == nullptr) return util::unexpected(std::string(kNeedToken));
    // nlohmann's object keeps its keys sorted: email, token, url.
    nlohmann::json config = {{"email", *email}, {"token", *token}, {"url", *url}};
    // With the replace handler, invalid UTF-8 in a field becomes U+FFFD, where the default handler
    // would throw.
    content = config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    if (token == nullptr) return util::unexpected(std::string(kNeedToken));
    content = *token;
  }
  util::SecretString secret(std::move(content));
  if (auto w = util::write_file_atomic(*path, secret.expose()); !w) {
    return util::unexpected(kSaveFailed + w.error());
  }
  return {};
}

util::Expected<nlohmann::json> load_service_token(std::string_view service_id) {
  auto path = service_token_path(service_id);
  if (!path) return util::unexpected(std::move(path).error());
  // A service that was never set up is a normal answer, not an error.
  if (!exists_at(*path)) return nlohmann::json{{"exists", false}};
  auto text = read_token_file(*path);
  if (!text) return util::unexpected(kReadFailed + text.error());
  // A view into text, which must outlive it. Trimming keeps a trailing newline in the file from
  // counting as part of the token.
  std::string_view trimmed = util::trim_unicode_space(text->expose());
  if (service_id != "jira") {
    return nlohmann::json{{"exists", true}, {"token_masked", mask_token(trimmed)}};
  }
  auto parsed = util::json::parse(trimmed);
  if (!parsed) return util::unexpected(kParseFailed + parsed.error());
  // A missing or non-string member, or a root that is not an object, gives an empty string. JSON
  // of the wrong shape therefore still loads as existing, with "****" as the masked token.
  auto member = [&](const char* name) -> std::string {
    if (!parsed->is_object()) return {};
    auto it = parsed->find(name);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  util::SecretString stored_token(member("token"));
  return nlohmann::json{{"email", member("email")},
                        {"exists", true},
                        {"token_masked", mask_token(stored_token.expose())},
                        {"url", member("url")}};
}

util::Expected<void> delete_service_token(std::string_view service_id) {
  auto path = service_token_path(service_id);
  if (!path) return util::unexpected(std::move(path).error());
  // Nothing to delete counts as success, so the call can be repeated.
  if (!exists_at(*path)) return {};
  if (::unlink(path->c_str()) != 0) return util::unexpected(kTokenDeleteFailed + util::os_error_text(errno));
  return {};
}

// Any host passes over https; plain http passes only for localhost, 127.x.x.x and [::1]. Schemes
// compare without regard to case, and a url without "://" is refused.
bool jira_url_allowed(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, sep);
  if (util::iequals_ascii(scheme, "https")) return true;
  if (!util::iequals_ascii(scheme, "http")) return false;
  std::string_view rest = url.substr(sep + 3);
  // A backslash ends the authority too, since some URL parsers read it as a slash:
  // "other\@localhost" is judged as "other".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // User info goes first, up to the last '@', so "localhost@other" is judged by "other", the host
  // that would be contacted.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    // Only a port may follow the bracket: "[::1]:8080" gives host "::1". Other spellings of that
    // address do not match.
    if (!after.empty() && !after.starts_with(':')) return false;
    return host == "::1";
  }
  host = authority.substr(0, authority.find(':'));
  return util::iequals_ascii(host, "localhost") || is_loopback_v4(host);
}

// Parameters are taken by value so that the coroutine frame owns them and the pointers from
// field() stay valid across suspension. An error means the check could not be set up (no client,
// missing field, unknown service); a refused Jira address or a failed send is a result with valid
// false and no status.
boost::asio::awaitable<util::Expected<nlohmann::json>> verify_service_token(std::string service_id,
                                                                             TokenFields fields,
                                                                             ServiceEndpoints endpoints) {
  namespace http = util::http;
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<http::Client> client;
  try {
    http::ClientOptions options;
    options.user_agent = "quorvel";
    options.total_timeout = endpoints.timeout;
    options.ca_file = endpoints.ca_file;
    client.emplace(executor, std::move(options));
  } catch (const std::exception& e) {
    co_return util::unexpected(kClientFailed + std::string(e.what()));
  }
  const std::string* token_field = field(fields, "token");
  if (token_field == nullptr) co_return util::unexpected(std::string(kNeedToken));
  util::SecretString token(*token_field);
  http::Request request;
  if (service_id == "github") {
    request = http::Request(http::Method::get, endpoints.github + "/user");
    request.bearer(token);
  } else if (service_id == "slack") {
    request = http::Request(http::Method::post, endpoints.slack + "/api/auth.test");
    request.bearer(token);
  } else if (service_id == "notion") {
    request = http::Request(http::Method::get, endpoints.notion + "/v1/users/me");
    request.bearer(token);
    // Notion's API requires a version header on its requests.
    request.header("Notion-Version", kNotionVersion);
  } else if (service_id == "jira") {
    const std::string* url = field(fields, "url");
    if (url == nullptr) co_return util::unexpected(std::string(kNeedUrl));
    const std::string* email = field(fields, "email");
    if (email == nullptr) co_return util::unexpected(std::string(kNeedEmail));
    // Trailing slashes are dropped because the path appended below brings its own.
    std::string base = *url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Basic credentials are readable by anyone on the path: never over plain http
    // except to this machine.
    if (!jira_url_allowed(base)) co_return no_answer(kJiraUrlRefused + http::url_for_display(base));
    request = http::Request(http::Method::get, base + "/rest/api/3/myself");
    request.basic(*email, token);
  } else {
    co_return util::unexpected(kUnknownService + service_id);
  }
  auto send_op = client->send(std::move(request));
  auto sent = co_await std::move(send_op);
  if (!sent) co_return no_answer(sent.error().display());
  int status = sent->status();
  if (status == 200) co_return nlohmann::json{{"status", 200}, {"valid", true}};
  auto body_op = sent->text();
  auto body = co_await std::move(body_op);
  // A body that cannot be read leaves the error text empty, and the status is still reported. The
  // bytes come from the server in whatever encoding, so they are made valid UTF-8 before going
  // into JSON.
  std::string error = body ? util::lossy_utf8(*body) : std::string();
  co_return nlohmann::json{{"error", std::move(error)}, {"status", status}, {"valid", false}};
}

}  // namespace quorvel::core::credential

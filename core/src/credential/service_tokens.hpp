#pragma once
// The token files of the services reached with a personal token (GitHub, Jira, Notion,
// Slack) in ~/.quorvel, and the check of a set of credentials against the service's API.
// The token commands, the relay's start and the token-based built-in servers all find the
// files through service_token_path().
//
//   github-token.txt, slack-token.txt, notion-token.txt: the token as given, no line break
//   jira-config.json: {"email":"…","token":"…","url":"…"} on one line
//
// Files are replaced atomically, owner-only (0600, directory 0700). Readers trim white
// space at both ends. Thread-safe: no state; two saves of one service race and the later
// rename wins.
#include "util/expected.hpp"
#include "util/secret_string.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core::credential {

// The fields the page sends: "token", and for Jira also "url" and "email"; others ignored.
using TokenFields = std::map<std::string, std::string>;

// The token file of a service id ("github", "slack", "notion", "jira"; exact match) in
// the home directory's ".quorvel". Creates nothing. Errors: "홈 디렉토리를 찾을 수
// 없습니다", "알 수 없는 서비스: {}".
util::Expected<std::filesystem::path> service_token_path(std::string_view service_id);

// "****" for at most 8 bytes, else the first 4 bytes, "***" and the last 4 bytes. Where
// a cut would split a UTF-8 character the kept end shrinks to whole characters, so the
// mask is valid UTF-8 and never shows more than 4 bytes at either end.
std::string mask_token(std::string_view token);

// The most a token file may hold; a token or the Jira configuration is far smaller.
inline constexpr std::size_t kTokenFileMaxBytes = 64 * 1024;

// The whole text of a token file, for every reader of these files. Only a regular file
// is read (a symlink to one is followed); opening never blocks, so a FIFO in its place
// is refused rather than waited on; a file past kTokenFileMaxBytes or not UTF-8 is
// refused too. Error: the reason as text (the OS error's, "not a regular file", "file
// larger than 65536 bytes", "stream did not contain valid UTF-8").
util::Expected<util::SecretString> read_token_file(const std::filesystem::path& path);

// Writes the service's file. Errors: the path's, "디렉토리 생성 실패: {}", "url 필드가
// 필요합니다", "email 필드가 필요합니다", "token 필드가 필요합니다", "토큰 저장 실패: {}".
util::Expected<void> save_service_token(std::string_view service_id, const TokenFields& fields);
// {"exists": false}, or exists with token_masked (and email and url for Jira); keys sorted.
// Errors: the path's, "토큰 읽기 실패: {}", "JSON 파싱 실패: {}".
util::Expected<nlohmann::json> load_service_token(std::string_view service_id);
// Null also when there was no file. Errors: the path's, "토큰 삭제 실패: {}".
util::Expected<void> delete_service_token(std::string_view service_id);

// Where the verification requests go: the services' public APIs unless a test host
// points them at a loopback fake.
struct ServiceEndpoints {
  std::string github = "https://api.github.com";
  std::string slack = "https://slack.com";
  std::string notion = "https://api.notion.com";
  // Trust exactly this CA instead of the system's (tests).
  std::optional<std::string> ca_file;
  std::chrono::milliseconds timeout{10000};
};

// Sends the service's one check request: {"status", "valid"} on 200, {"error", "status",
// "valid"} on any other final status (error = the decoded body), {"error", "valid"} when
// no answer came. Jira credentials go only to https, or to http on a loopback host.
// Errors: "token 필드가 필요합니다", "알 수 없는 서비스: {}", "url 필드가 필요합니다",
// "email 필드가 필요합니다", "HTTP 클라이언트 생성 실패: {}".
boost::asio::awaitable<util::Expected<nlohmann::json>> verify_service_token(std::string service_id,
                                                                             TokenFields fields,
                                                                             ServiceEndpoints endpoints);

// Whether `url` may carry Jira credentials: scheme https, or http with a host in
// 127.0.0.0/8, ::1 or "localhost".
bool jira_url_allowed(std::string_view url);

}  // namespace quorvel::core::credential

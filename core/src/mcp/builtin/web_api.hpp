#pragma once
// What the GitHub, Jira, Notion and Slack servers share on top of the frame: one request
// with its answer judged the same way by all four, path segments that cannot step out
// of their place, and lenient reading of answers.
//
//   auto answer = co_await send_for_json(client_, std::move(req));
//   if (!answer) co_return util::unexpected(answer.error());
//   std::string name = text_member(*answer, "full_name");
//
// Thread-safety: pure functions and coroutines over a shared, thread-safe client.
#include "mcp/builtin/frame.hpp"
#include "util/http/client.hpp"
#include "util/secret_string.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::mcp::builtin {

using ApiAnswer = util::Expected<Json, BuiltinHandlerError>;

// Sends the request. No answer: Api with the client's description. A status outside
// 200..299: Api "HTTP <code> <reason>: <body as text>". Otherwise the body parsed as JSON
// (Api with the client's description when it is not JSON).
boost::asio::awaitable<ApiAnswer> send_for_json(util::http::Client client, util::http::Request request);
// The same, but a success answer's body is not read (null is returned).
boost::asio::awaitable<ApiAnswer> send_for_status(util::http::Client client, util::http::Request request);

// One URL path segment or query value, percent-encoded (RFC 3986 unreserved kept). A
// segment that is "." or ".." has its dots encoded as well, so it stays a segment.
std::string encode_segment(std::string_view text);

// The member of an object, or a null value when there is none (or `v` is no object).
const Json& member(const Json& v, std::string_view key);
// A string member, else the fallback.
std::string text_member(const Json& v, std::string_view key, std::string_view fallback = "");
// A count member (an integer of at least 0), else none.
std::optional<std::uint64_t> find_count_member(const Json& v, std::string_view key);
// A count member, else 0.
std::uint64_t count_member(const Json& v, std::string_view key);
// The elements of an array member; none when it is absent or not an array.
const std::vector<Json>& array_member(const Json& v, std::string_view key);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The service's token from its file in ~/.quorvel ("github", "notion", "slack"), read
// anew and white space trimmed at both ends. Internal "홈 디렉토리를 찾을 수 없습니다"
// without a home directory; AuthRequired with `missing_message` when the file is not a
// token file that credential::read_token_file accepts (absent, unreadable, not a regular
// file, too large, not UTF-8), and also when the trimmed token holds a CR, LF or NUL (it
// could not travel in a header unchanged). A blank file gives the empty token.
util::Expected<util::SecretString, BuiltinHandlerError> read_service_token(std::string_view service_id,
                                                                          std::string_view missing_message);

}  // namespace quorvel::core::mcp::builtin

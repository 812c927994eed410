/*
 * Implements the base that the Google handlers build on: client limits, encoding of values, the
 * token and the authorised GET. A handler first awaits access_token(), then passes the token to
 * get_json() with a complete URL.
 */
#include "mcp/builtin/google.hpp"

#include "util/percent.hpp"

namespace quorvel::core::mcp::builtin {

namespace asio = boost::asio;
namespace http = util::http;

http::ClientOptions GoogleApiOptions::default_http() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.low_speed = http::ClientOptions::LowSpeed{1, std::chrono::seconds(60)};
  return o;
}

// Only the hosts change; the HTTP limits and the clock keep their defaults.
GoogleApiOptions GoogleApiOptions::at(const std::string& base) {
  GoogleApiOptions o;
  o.gmail_host = base;
  o.api_host = base;
  return o;
}

// ".." becomes "%2E%2E", while "a.b" takes the ordinary path and keeps its dot. Encode one value
// at a time, since a slash or '&' in it is escaped too.
std::string encode_google_value(std::string_view text) {
  if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
  }
  return util::percent_encode(text);
}

asio::awaitable<util::Expected<util::SecretString, BuiltinHandlerError>> GoogleHandler::access_token() const {
  // This copy keeps the manager alive while the coroutine is suspended.
  std::shared_ptr<oauth::OAuthManager> oauth = oauth_;
  auto ensure = oauth->ensure_valid_token("google");
  auto token = co_await std::move(ensure);
  if (!token) co_return util::unexpected(BuiltinHandlerError::auth_required(token.error().display()));
  co_return util::SecretString(std::move(*token));
}

asio::awaitable<ApiAnswer> GoogleHandler::get_json(std::string url, util::SecretString token) const {
  http::Request req(http::Method::get, std::move(url));
  req.bearer(token);
  auto sent = send_for_json(client_, std::move(req));
  ApiAnswer r = co_await std::move(sent);
  co_return r;
}

}  // namespace quorvel::core::mcp::builtin

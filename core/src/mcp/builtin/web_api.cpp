/*
 * Sends one HTTP request and turns the outcome into JSON or an error, and reads answers and tokens
 * for the service handlers. Both send functions go through send_checked, which stops at the first
 * failure: no answer, a status that is no success, or an unreadable body. The member readers all
 * build on member(), so a missing or mistyped field becomes a default instead of an exception.
 */
#include "mcp/builtin/web_api.hpp"

#include "credential/service_tokens.hpp"
#include "util/percent.hpp"
#include "util/text.hpp"

namespace quorvel::core::mcp::builtin {

namespace asio = boost::asio;
namespace http = util::http;

namespace {

util::Unexpected<BuiltinHandlerError> api_error(std::string text) {
  return util::unexpected(BuiltinHandlerError::api(std::move(text)));
}

// "HTTP 404 Not Found: <body>"; a body that cannot be read counts as empty. The client
// decodes it lossily, so it is always valid UTF-8.
asio::awaitable<ApiAnswer> failed_status(http::Response resp) {
  auto body = co_await resp.text();
  std::string text = body ? std::move(*body) : std::string();
  co_return api_error("HTTP " + resp.status_text() + ": " + text);
}

}  // namespace

namespace {

// Client and request are taken by value, so they live in the coroutine's frame across its
// suspensions.
asio::awaitable<ApiAnswer> send_checked(http::Client client, http::Request request, bool read_body) {
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return api_error(sent.error().display());
  if (!sent->is_success()) {
    auto failed = failed_status(std::move(*sent));
    ApiAnswer r = co_await std::move(failed);
    co_return r;
  }
  // The null counts as success; callers must test the ApiAnswer, not the JSON in it.
  if (!read_body) co_return Json();
  auto body = co_await sent->json();
  if (!body) co_return api_error(body.error().display());
  co_return std::move(*body);
}

}  // namespace

asio::awaitable<ApiAnswer> send_for_json(http::Client client, http::Request request) {
  auto op = send_checked(std::move(client), std::move(request), true);
  ApiAnswer r = co_await std::move(op);
  co_return r;
}

asio::awaitable<ApiAnswer> send_for_status(http::Client client, http::Request request) {
  auto op = send_checked(std::move(client), std::move(request), false);
  ApiAnswer r = co_await std::move(op);
  co_return r;
}

std::string encode_segment(std::string_view text) {
  // Dots are unreserved and would pass through percent_encode, and URL normalization would then
  // drop the segment or climb a level. ".." becomes "%2E%2E"; "..." needs no such care.
  if (text == "." || text == "..") {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
  }
  return util::percent_encode(text);
}

// Returns a reference into v, or to a shared static null, so v must outlive the result. Calls can
// be nested, since looking inside the null yields null again.
const Json& member(const Json& v, std::string_view key) {
  static const Json none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

std::string text_member(const Json& v, std::string_view key, std::string_view fallback) {
  const Json& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string(fallback);
}

std::optional<std::uint64_t> find_count_member(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  // An integer can be stored as signed or unsigned, so both are tried; -1 and 2.0 give none.
  if (m.is_number_unsigned()) return m.get<std::uint64_t>();
  if (m.is_number_integer() && m.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m.get<std::int64_t>());
  return std::nullopt;
}

// Makes an absent count look like 0; use find_count_member where the difference matters.
std::uint64_t count_member(const Json& v, std::string_view key) { return find_count_member(v, key).value_or(0); }

// Copies nothing, so the result is valid only as long as v is.
const std::vector<Json>& array_member(const Json& v, std::string_view key) {
  static const std::vector<Json> none;
  const Json& m = member(v, key);
  return m.is_array() ? m.get_ref<const Json::array_t&>() : none;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

util::Expected<util::SecretString, BuiltinHandlerError> read_service_token(std::string_view service_id,
                                                                          std::string_view missing_message) {
  auto path = credential::service_token_path(service_id);
  if (!path) return util::unexpected(BuiltinHandlerError::internal(path.error()));
  auto missing = [&] { return util::unexpected(BuiltinHandlerError::auth_required(std::string(missing_message))); };
  // The cause of a refusal is not reported: any file that is not a readable token is none.
  auto raw = credential::read_token_file(*path);
  if (!raw) return missing();
  util::SecretString token(std::string(util::trim_unicode_space(raw->expose())));
  // Checked after trimming, so a file ending in a newline is accepted while "abc\ndef" is refused.
  // The explicit length 3 keeps the NUL in the searched set.
  if (token.expose().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return missing();
  return token;
}

}  // namespace quorvel::core::mcp::builtin

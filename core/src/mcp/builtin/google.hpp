#pragma once
// What the Gmail, Calendar and Drive servers share: the shared OAuth manager and one
// HTTP client per handler, the access token (asked once per call, after the arguments
// were checked), the authorised GET with its error texts, and the encoding of ids.
//
//   GoogleApiOptions o;                       // Google's hosts; tests: a loopback fake
//   auto gmail = std::make_shared<GmailHandler>(ex, oauth, o);
//   auto token = co_await access_token();     // AuthRequired "<OAuth error text>"
//   auto answer = co_await api_get(url, *token);
//
// Calls to Google have a connect time limit and give up a transfer that stalls, so one
// stalled call never holds up the others (each call is its own transfer anyway).
//
// Thread-safety: the handlers are immutable after construction; any number of calls at
// once share the manager and the client.
#include "mcp/builtin/web_api.hpp"
#include "oauth/manager.hpp"
#include "util/http/client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::core::mcp::builtin {

struct GoogleApiOptions {
  // Scheme and host, no trailing slash.
  std::string gmail_host = "https://gmail.googleapis.com";
  std::string api_host = "https://www.googleapis.com";
  util::http::ClientOptions http = default_http();
  // The clock of the Calendar's default window; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;

  // Connect limit 30 s; a transfer below 1 byte/s for 60 s is given up.
  static util::http::ClientOptions default_http();
  // Every host at one base (a fake that serves all the paths).
  static GoogleApiOptions at(const std::string& base);
};

// One id or query value, percent-encoded (RFC 3986 unreserved kept); an id made only of
// dots has its dots encoded too, so it never becomes a dot segment.
std::string encode_google_value(std::string_view text);

class GoogleHandler : public transport::BuiltinHandler {
 public:
  GoogleHandler(boost::asio::any_io_executor ex, std::shared_ptr<oauth::OAuthManager> oauth, GoogleApiOptions options)
      : oauth_(std::move(oauth)), client_(ex, options.http), options_(std::move(options)) {}

  // The "google" access token, refreshed when due; AuthRequired with the OAuth text.
  boost::asio::awaitable<util::Expected<util::SecretString, BuiltinHandlerError>> access_token() const;
  // A GET of the complete URL with the token: the body as JSON, or Api ("HTTP <status>:
  // <body>", or the client's text).
  boost::asio::awaitable<ApiAnswer> get_json(std::string url, util::SecretString token) const;

 protected:
  std::shared_ptr<oauth::OAuthManager> oauth_;
  util::http::Client client_;
  GoogleApiOptions options_;
};

}  // namespace quorvel::core::mcp::builtin

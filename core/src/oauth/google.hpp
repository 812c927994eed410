#pragma once
// The Google sign-in provider: its id, display name, the three scopes a sign-in asks for
// and the OAuth client it signs in with.
//
// The client is read from "google-client.json" ({"client_id": "...", "client_secret":
// "..."}, other members ignored) in the directory "oauth" of ~/.quorvel when that file
// is usable; otherwise the build's default client is used (the build settings
// QUORVEL_GOOGLE_CLIENT_ID and QUORVEL_GOOGLE_CLIENT_SECRET), silently. The file is
// read once, at construction.
//
// Its network operations (sign-in, refresh, revocation, account e-mail) each use a new
// HTTP client on the awaiting coroutine's executor; Google's base URLs, the opener of
// the sign-in page, the sign-in's time limit and the clock are options, so tests point
// them at a loopback fake.
//
//   GoogleOAuthProvider google(GoogleOptions{});         // Google itself, the system browser
//   auto tokens = co_await google.authorize();            // OAuthResult<OAuthTokens>
//   google.setup_gmail_mcp_credentials();                 // ~/.gmail-mcp/gcp-oauth.keys.json
//   GoogleOAuthProvider::write_gmail_mcp_tokens(*tokens); // ~/.gmail-mcp/credentials.json
//
// Immutable after construction; safe to share between threads.
#include "oauth/provider.hpp"
#include "oauth/redirect_receiver.hpp"
#include "util/secret_string.hpp"
#include "util/url_opener.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::core::oauth {

// The content of the client settings file.
struct GoogleClientCredentials {
  std::string client_id;
  std::string client_secret;
};

inline auto json_schema(util::json::Tag<GoogleClientCredentials>) {
  namespace j = util::json;
  return j::record<GoogleClientCredentials>("GoogleClientCredentials",
                                            j::required("client_id", &GoogleClientCredentials::client_id),
                                            j::required("client_secret", &GoogleClientCredentials::client_secret));
}

inline constexpr const char* kGmailReadonlyScope = "https://www.googleapis.com/auth/gmail.readonly";
inline constexpr const char* kCalendarScope = "https://www.googleapis.com/auth/calendar";
inline constexpr const char* kDriveFileScope = "https://www.googleapis.com/auth/drive.file";

// ~/.quorvel/oauth/google-client.json; none when no home directory is known.
std::optional<std::filesystem::path> default_google_client_file();

// Scheme and host of Google's OAuth endpoints, no trailing slash. The program uses
// Google's; only tests put a loopback fake in their place.
struct GoogleEndpoints {
  std::string authorization = "https://accounts.google.com";  // + "/o/oauth2/v2/auth"
  std::string token = "https://oauth2.googleapis.com";        // + "/token", "/revoke"
  std::string userinfo = "https://www.googleapis.com";        // + "/oauth2/v2/userinfo"
  // The hosts of the APIs the Gmail, Calendar and Drive servers call.
  std::string gmail_api = "https://gmail.googleapis.com";
  std::string api = "https://www.googleapis.com";

  // Every endpoint at one base (a fake that serves all the paths).
  static GoogleEndpoints at(const std::string& base) { return {base, base, base, base, base}; }
  std::string authorization_url() const { return authorization + "/o/oauth2/v2/auth"; }
  std::string token_url() const { return token + "/token"; }
  std::string revoke_url() const { return token + "/revoke"; }
  std::string userinfo_url() const { return userinfo + "/oauth2/v2/userinfo"; }
};

// A sign-in that cannot succeed: no OAuth client id, neither from the client settings
// file nor from the build.
inline constexpr const char* kNoClientIdText =
    "OAuth 클라이언트 ID가 설정되지 않았습니다. ~/.quorvel/oauth/google-client.json에 client_id와 "
    "client_secret을 넣으세요.";

// Unix seconds (UTC) now.
std::uint64_t unix_now();

// The token endpoint's answer, as far as the tokens take it.
struct TokenAnswer {
  std::string access_token;
  std::string refresh_token;  // "" when none was given
  std::uint64_t expires_in = 3600;
  std::vector<std::string> scopes;
};

struct GoogleOptions {
  GoogleEndpoints endpoints;
  // Opens the consent page; null: the desktop's default handler.
  std::shared_ptr<const util::UrlOpener> opener;
  // How long a sign-in waits for the browser's redirect.
  std::chrono::milliseconds sign_in_limit{std::chrono::seconds(120)};
  // How long one connection to the redirect receiver may take to send its request line.
  std::chrono::milliseconds redirect_connection_limit = kRedirectConnectionLimit;
  // The limits of every request to Google's OAuth endpoints, as the API calls have them:
  // the longest wait for a connection, and how long a request may go on with (almost)
  // no bytes moving, waiting for the answer included (libcurl averages over its last
  // five seconds, so a stall ends up to five seconds after this).
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  std::chrono::seconds stall_limit{std::chrono::seconds(60)};
  // The clock of `expires_at`; null: the system clock.
  std::function<std::uint64_t()> now;
  // PEM file of the only CA to trust (tests with a TLS fake); unset: the system's.
  std::optional<std::string> ca_file;
};

class GoogleOAuthProvider final : public OAuthProvider {
 public:
  // Reads the client settings file under the user's home directory.
  GoogleOAuthProvider();
  // Reads the given client settings file (none: the default client).
  explicit GoogleOAuthProvider(const std::optional<std::filesystem::path>& client_file);
  explicit GoogleOAuthProvider(GoogleOptions options,
                               const std::optional<std::filesystem::path>& client_file = default_google_client_file());

  std::string_view id() const override { return "google"; }
  std::string_view display_name() const override { return "Google"; }
  const std::vector<std::string>& scopes() const override { return scopes_; }

  // PKCE (S256) through the browser and a loopback redirect to 127.0.0.1; fails with
  // Timeout when no redirect came within the sign-in limit. Stores nothing. Without a
  // client id it fails at once (TokenExchange kNoClientIdText), opening no browser.
  boost::asio::awaitable<OAuthResult<OAuthTokens>> authorize() const override;
  // The refresh token passed in is kept; the account's e-mail is asked for afterwards
  // and left absent when that fails.
  boost::asio::awaitable<OAuthResult<OAuthTokens>> refresh(std::string refresh_token) const override;
  // A refusal by Google is a WARN, not a failure; only no answer fails.
  boost::asio::awaitable<OAuthResult<void>> revoke(std::string token) const override;
  boost::asio::awaitable<OAuthResult<std::string>> user_info(std::string access_token) const override;

  // The redirect receiver of authorize (see redirect_receiver.hpp).
  static boost::asio::awaitable<util::Expected<RedirectCode, std::string>> wait_for_callback(
      boost::asio::ip::tcp::acceptor listener, std::optional<std::string> expected_state,
      std::chrono::milliseconds connection_limit = kRedirectConnectionLimit);

  // The consent page's address for one sign-in (the values are percent-encoded).
  std::string authorization_url(std::string_view redirect_uri, std::string_view state,
                                std::string_view code_challenge) const;

  // ~/.gmail-mcp/gcp-oauth.keys.json from this instance's client and endpoints.
  OAuthResult<void> setup_gmail_mcp_credentials() const;
  // ~/.gmail-mcp/credentials.json from the tokens.
  static OAuthResult<void> write_gmail_mcp_tokens(const OAuthTokens& tokens);

  const std::string& client_id() const { return client_id_; }
  const util::SecretString& client_secret() const { return client_secret_; }
  const GoogleOptions& options() const { return options_; }

 private:
  std::uint64_t now() const { return options_.now ? options_.now() : unix_now(); }
  boost::asio::awaitable<OAuthResult<OAuthTokens>> exchange_code(std::string code, std::string redirect_uri,
                                                                 std::string verifier) const;
  // The tokens of a token answer (keeping `kept_refresh` when given), with the
  // account's e-mail address when Google tells it.
  boost::asio::awaitable<OAuthResult<OAuthTokens>> with_email(OAuthResult<TokenAnswer> answer,
                                                              std::optional<std::string> kept_refresh) const;

  GoogleOptions options_;
  std::vector<std::string> scopes_;
  std::string client_id_;
  util::SecretString client_secret_;
};

// The Gmail compatibility files: ~/.gmail-mcp and its two file names.
std::optional<std::filesystem::path> gmail_mcp_dir();
inline constexpr const char* kGmailClientFile = "gcp-oauth.keys.json";
inline constexpr const char* kGmailTokenFile = "credentials.json";

}  // namespace quorvel::core::oauth

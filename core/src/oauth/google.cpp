/*
 * Signs a user in to Google with the authorization code flow and PKCE, and renews, revokes and
 * exports the resulting tokens. A sign-in builds the consent address, waits on a loopback port for
 * the redirect, trades the code for tokens and then looks up the account's e-mail; a refresh joins
 * that path at the token request. Both share one form-posting helper and one step that turns the
 * answer into stored-style tokens with an absolute expiry. Failures come back as values whose kind
 * tells a missing answer from a refusal. The Gmail files are written from the same client settings
 * and tokens, independently of the network calls.
 */
#include "oauth/google.hpp"

#include "oauth/google_client_defaults.hpp"
#include "persistence/store_file.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/blocking.hpp"
#include "util/home.hpp"
#include "util/http/client.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/random.hpp"
#include "util/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <limits>

namespace quorvel::core::oauth {
namespace {

namespace asio = boost::asio;
namespace http = util::http;

util::log::Logger& google_log() { return util::log::Logger::get("quorvel_core::oauth::google"); }

// The largest integer a JavaScript reader of the Gmail token file holds exactly.
constexpr std::uint64_t kMaxExpiryMillis = (std::uint64_t{1} << 53) - 1;

// The test subtracts from the maximum instead of adding first, because an unsigned sum would wrap.
// With b = 3600, an a above the maximum minus 3600 gives the maximum; a wrapped sum would be a
// tiny expiry that looks long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Builds a client for one operation on the caller's executor, so no connection or setting is
// shared between concurrent calls on the same provider.
http::Client new_client(asio::any_io_executor ex, const GoogleOptions& options) {
  http::ClientOptions client_options;
  client_options.ca_file = options.ca_file;
  // One token request that connects and never answers must end, not hold its callers.
  client_options.connect_timeout = options.connect_limit;
  // With the floor at 1, a slow answer that keeps moving is let through; only a nearly silent one
  // runs into `stall_limit`, 60 seconds by default.
  client_options.low_speed = http::ClientOptions::LowSpeed{1, options.stall_limit};
  return http::Client(std::move(ex), std::move(client_options));
}


// The texts that tell a code exchange from a refresh.
struct TokenCall {
  bool no_answer_is_http_error;  // refresh: HttpRequest; exchange: TokenExchange
  const char* refused_format;    // "토큰 갱신 실패: {}" / "토큰 교환 실패: {}"
};

// Shared by exchange and refresh. The arguments are taken by value so that the coroutine frame
// owns them across every suspension. Only a request without an answer changes its error kind with
// `call`; a refusal, bad JSON or a missing access token is TokenExchange for both.
asio::awaitable<OAuthResult<TokenAnswer>> post_token_form(GoogleOptions options, std::vector<http::FormField> form,
                                                          TokenCall call) {
  auto ex = co_await asio::this_coro::executor;
  auto client = new_client(ex, options);
  http::Request req(http::Method::post, options.endpoints.token_url());
  req.form(form);
  auto sent = client.send(std::move(req));
  auto resp = co_await std::move(sent);
  if (!resp) {
    std::string text = resp.error().display();
    co_return util::unexpected(call.no_answer_is_http_error ? OAuthError::http_request(std::move(text))
                                                            : OAuthError::token_exchange(std::move(text)));
  }
  if (!resp->is_success()) {
    auto read = resp->text();
    auto body = co_await std::move(read);
    // The format is chosen at run time, so fmt cannot check it at compile time and would throw on
    // a malformed one: each TokenCall text needs exactly its one placeholder. A body that cannot
    // be read leaves the text after the colon empty.
    co_return util::unexpected(
        OAuthError::token_exchange(fmt::format(fmt::runtime(call.refused_format), body ? *body : std::string())));
  }
  auto read = resp->json();
  auto json = co_await std::move(read);
  if (!json) co_return util::unexpected(OAuthError::token_exchange(json.error().display()));
  TokenAnswer answer;
  const nlohmann::json& j = *json;
  // Returns a pointer into `json`, valid only while that local lives. A top-level value that is
  // not an object yields null for every key, so an array ends as a missing access_token.
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const auto* access = member("access_token");
  if (!access || !access->is_string()) co_return util::unexpected(OAuthError::token_exchange("access_token 누락"));
  answer.access_token = access->get<std::string>();
  // An absent or non-string refresh token is no error: the field stays empty, which later means
  // that these tokens cannot be renewed.
  if (const auto* r = member("refresh_token"); r && r->is_string()) answer.refresh_token = r->get<std::string>();
  // Only a non-negative integer counts; anything else (absent, negative, 3599.5, "3600") is an hour.
  if (const auto* e = member("expires_in"); e && e->is_number_unsigned()) answer.expires_in = e->get<std::uint64_t>();
  else if (e && e->is_number_integer() && e->get<std::int64_t>() >= 0) answer.expires_in = e->get<std::uint64_t>();
  // The scopes arrive as one string separated by white space and are kept as a list. Without the
  // member the list stays empty; the scopes asked for are not filled in.
  if (const auto* sc = member("scope"); sc && sc->is_string()) answer.scopes = split_white_space(sc->get<std::string>());
  co_return answer;
}

// Makes the directory first, since the atomic write puts its file there, and reports a failure of
// any step as a storage error. Invalid UTF-8 in a value is replaced while dumping, where the
// library's default would throw.
OAuthResult<void> write_gmail_file(const char* name, const nlohmann::json& content) {
  auto dir = gmail_mcp_dir();
  if (!dir) return util::unexpected(OAuthError::storage("홈 디렉토리를 찾을 수 없음"));
  if (auto made = util::create_private_dir(*dir); !made) return util::unexpected(OAuthError::storage(made.error()));
  // A new 0600 file renamed over the old one: never readable by others, never torn.
  const std::string text = content.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = util::write_file_atomic(*dir / name, text); !written) {
    return util::unexpected(OAuthError::storage(written.error()));
  }
  return {};
}

std::optional<GoogleClientCredentials> read_client_file(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  // A directory, an unreadable file, text that is not UTF-8 or not the record: all
  // mean "no usable file" and fall back to the default client without a word.
  auto text = persistence::read_store_file(*file);
  // The result has two layers, and both must hold something before there is text to parse.
  if (!text || !*text) return std::nullopt;
  // Both members are required, so a file with only a client_id counts as unusable as a whole; its
  // id is not combined with the default secret.
  auto creds = util::json::read<GoogleClientCredentials>(**text);
  if (!creds) return std::nullopt;
  return std::move(*creds);
}

}  // namespace

std::optional<std::filesystem::path> default_google_client_file() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return *home / ".quorvel" / "oauth" / "google-client.json";
}

// A clock set before 1970 gives a negative count, which the cast would turn into a huge time and
// make every token look expired. It is clamped to 0 instead.
std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

std::optional<std::filesystem::path> gmail_mcp_dir() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return *home / ".gmail-mcp";
}

GoogleOAuthProvider::GoogleOAuthProvider() : GoogleOAuthProvider(default_google_client_file()) {}

GoogleOAuthProvider::GoogleOAuthProvider(const std::optional<std::filesystem::path>& client_file)
    : GoogleOAuthProvider(GoogleOptions{}, client_file) {}

// The file is read synchronously on the constructing thread, and later edits to it reach only
// providers built afterwards. The scope order given here is also their order in the consent
// address.
GoogleOAuthProvider::GoogleOAuthProvider(GoogleOptions options, const std::optional<std::filesystem::path>& client_file)
    : options_(std::move(options)), scopes_{kGmailReadonlyScope, kCalendarScope, kDriveFileScope} {
  // Id and secret are taken from the same source, either both from the file or both from the
  // build, because Google accepts a secret only with the client it belongs to.
  if (auto creds = read_client_file(client_file)) {
    client_id_ = std::move(creds->client_id);
    client_secret_ = util::SecretString(std::move(creds->client_secret));
  } else {
    client_id_ = build::kGoogleClientId;
    client_secret_ = util::SecretString(build::kGoogleClientSecret);
  }
}

// Scopes are joined by single spaces before encoding, as OAuth expects one `scope` value.
// `access_type=offline` asks for a refresh token, and `prompt=consent` makes Google issue one
// again for an account that has already agreed. S256 must match the hash used in `authorize`.
std::string GoogleOAuthProvider::authorization_url(std::string_view redirect_uri, std::string_view state,
                                                   std::string_view code_challenge) const {
  std::string scope_text;
  for (const auto& s : scopes_) {
    if (!scope_text.empty()) scope_text += ' ';
    scope_text += s;
  }
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&state={}&code_challenge={}"
      "&code_challenge_method=S256&access_type=offline&prompt=consent",
      options_.endpoints.authorization_url(), util::percent_encode(client_id_), util::percent_encode(redirect_uri),
      util::percent_encode(scope_text), util::percent_encode(state), util::percent_encode(code_challenge));
}

// Takes over the listening socket, which closes when the wait ends. The limit given here applies
// to a single connection; the limit for the whole wait is laid around this call by `authorize`.
asio::awaitable<util::Expected<RedirectCode, std::string>> GoogleOAuthProvider::wait_for_callback(
    asio::ip::tcp::acceptor listener, std::optional<std::string> expected_state,
    std::chrono::milliseconds connection_limit) {
  auto op = wait_for_redirect(std::move(listener), std::move(expected_state), connection_limit);
  co_return co_await std::move(op);
}

// The order matters: the listener must be accepting before the browser opens, and its port must be
// known before the address is built. Verifier, state and redirect address live in this frame until
// the redirect returns, so the provider itself keeps nothing per sign-in and must only outlive the
// operation.
asio::awaitable<OAuthResult<OAuthTokens>> GoogleOAuthProvider::authorize() const {
  // Google would only show an error page, and the user would wait out the whole limit.
  if (client_id_.empty()) co_return util::unexpected(OAuthError::token_exchange(kNoClientIdText));
  // The verifier (43 base64url characters of 32 random bytes) and its S256 challenge.
  if (sodium_init() < 0) co_return util::unexpected(OAuthError::http_request("난수 생성 실패"));
  std::array<unsigned char, 32> random{};
  randombytes_buf(random.data(), random.size());
  const std::string verifier = util::base64_encode(
      std::string_view(reinterpret_cast<const char*>(random.data()), random.size()), util::Base64Variant::url_safe_no_padding);
  // The raw bytes are wiped once encoded; from here on only the text form is needed, and it stays
  // in memory until the exchange.
  sodium_memzero(random.data(), random.size());
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  // The hash runs over the 43 characters of the encoded verifier, not over the 32 random bytes.
  // Google hashes the text it receives in `code_verifier`, so hashing the raw bytes would make
  // every exchange fail.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  const std::string challenge = util::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), util::Base64Variant::url_safe_no_padding);

  // The receiver and its time limit share one strand.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  asio::ip::tcp::acceptor listener(strand);
  boost::system::error_code ec;
  listener.open(asio::ip::tcp::v4(), ec);
  // Port 0 lets the system pick a free port, and the loopback address keeps the receiver off the
  // network. Each step runs only if the one before succeeded, so `ec` still holds the first
  // failure when it is checked.
  if (!ec) listener.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return util::unexpected(OAuthError::http_request(fmt::format("TCP 바인딩 실패: {}", ec.message())));
  // The chosen port can be read only after the bind; asking earlier would give 0.
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return util::unexpected(OAuthError::http_request(ec.message()));
  const unsigned port = local.port();
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", port);
  const std::string state = util::uuid_v4();
  const std::string url = authorization_url(redirect_uri, state, challenge);

  std::shared_ptr<const util::UrlOpener> opener = options_.opener;
  if (!opener) opener = std::make_shared<util::SystemUrlOpener>();
  // The job may run on another thread, so it holds its own copy of the address and a share of the
  // opener.
  auto open = [opener, url] { return opener->open(url); };
  auto open_op = util::run_blocking(std::move(open));
  auto opened = co_await std::move(open_op);
  if (!opened) co_return util::unexpected(OAuthError::browser_open(opened.error()));
  google_log().info(fmt::format("OAuth 인증 시작: 브라우저에서 Google 로그인 대기 중 (포트: {})", port));

  auto receive = wait_for_callback(std::move(listener), state, options_.redirect_connection_limit);
  // The limit covers the whole wait, however many connections arrive meanwhile. Spawning the
  // result on the strand keeps the timer and the socket handlers from running at the same time on
  // an executor with several threads.
  auto limited = util::with_timeout(options_.sign_in_limit, std::move(receive));
  auto on_strand = asio::co_spawn(strand, std::move(limited), asio::use_awaitable);
  auto waited = co_await std::move(on_strand);
  // `waited` has two layers: an empty outer one means that the time ran out, an inner error that
  // the receiver itself failed. Only then may the redirect be taken out.
  if (!waited) co_return util::unexpected(OAuthError::timeout());
  if (!*waited) co_return util::unexpected(OAuthError::http_request(std::move(waited->error())));
  RedirectCode redirect = std::move(**waited);
  // The state ties the redirect to this sign-in. It is compared before the exchange, so a code
  // that came with another state is never sent to Google.
  if (redirect.state != state) co_return util::unexpected(OAuthError::token_exchange(kStateMismatchText));

  auto exchange = exchange_code(std::move(redirect.code), redirect_uri, verifier);
  co_return co_await std::move(exchange);
}

// Turns the one-time code into tokens. `redirect_uri` and `verifier` must be the ones behind the
// consent address, otherwise Google refuses the code.
asio::awaitable<OAuthResult<OAuthTokens>> GoogleOAuthProvider::exchange_code(std::string code, std::string redirect_uri,
                                                                             std::string verifier) const {
  std::vector<http::FormField> form{{"code", std::move(code)},
                                    {"client_id", client_id_},
                                    {"client_secret", client_secret_.expose()},
                                    {"redirect_uri", std::move(redirect_uri)},
                                    {"grant_type", "authorization_code"},
                                    {"code_verifier", std::move(verifier)}};
  // With `false`, even a request that got no answer is reported as TokenExchange, so a failed
  // exchange has one error kind.
  auto post = post_token_form(options_, std::move(form), TokenCall{false, "토큰 교환 실패: {}"});
  auto answer = co_await std::move(post);
  auto tokens = with_email(std::move(answer), std::nullopt);
  co_return co_await std::move(tokens);
}

// The common tail of sign-in and refresh. It accepts a failed answer too and passes its error on
// without a further request, so both callers can hand over their result unchecked.
asio::awaitable<OAuthResult<OAuthTokens>> GoogleOAuthProvider::with_email(OAuthResult<TokenAnswer> answer,
                                                                          std::optional<std::string> kept_refresh) const {
  if (!answer) co_return util::unexpected(std::move(answer.error()));
  OAuthTokens tokens;
  // The lifetime is relative, so it is added to the clock before the e-mail request can delay it:
  // at 1700000000 with 3600 seconds the expiry is 1700003600.
  tokens.expires_at = saturating_add(now(), answer->expires_in);
  tokens.access_token = std::move(answer->access_token);
  // A kept token wins over one in the answer. The exchange passes none and therefore takes
  // whatever Google sent, possibly an empty string.
  tokens.refresh_token = kept_refresh ? std::move(*kept_refresh) : std::move(answer->refresh_token);
  tokens.granted_scopes = std::move(answer->scopes);
  // Without the address the sign-in still holds; the status then says "unknown".
  auto info = user_info(tokens.access_token);
  auto email = co_await std::move(info);
  if (email) tokens.email = std::move(*email);
  co_return tokens;
}

// Gets a new access token without the user. The account's e-mail is looked up again, because the
// returned tokens replace the stored ones as a whole.
asio::awaitable<OAuthResult<OAuthTokens>> GoogleOAuthProvider::refresh(std::string refresh_token) const {
  // The token is copied into the form here because the original is still needed: it moves into the
  // result further down.
  std::vector<http::FormField> form{{"refresh_token", refresh_token},
                                    {"client_id", client_id_},
                                    {"client_secret", client_secret_.expose()},
                                    {"grant_type", "refresh_token"}};
  // With `true`, a request that got no answer is HttpRequest while a refusal stays TokenExchange,
  // so a caller can tell an unreachable Google from a rejected token.
  auto post = post_token_form(options_, std::move(form), TokenCall{true, "토큰 갱신 실패: {}"});
  auto answer = co_await std::move(post);
  // A new refresh token in the answer is not taken: the one passed in stays.
  auto tokens = with_email(std::move(answer), std::move(refresh_token));
  co_return co_await std::move(tokens);
}

// Handles one token per call, access or refresh alike; the form does not say which kind it is.
asio::awaitable<OAuthResult<void>> GoogleOAuthProvider::revoke(std::string token) const {
  auto ex = co_await asio::this_coro::executor;
  auto client = new_client(ex, options_);
  http::Request req(http::Method::post, options_.endpoints.revoke_url());
  req.form({{"token", std::move(token)}});
  auto sent = client.send(std::move(req));
  auto resp = co_await std::move(sent);
  if (!resp) co_return util::unexpected(OAuthError::revoke_failed(resp.error().display()));
  if (resp->is_success()) co_return OAuthResult<void>{};
  auto read = resp->text();
  auto body = co_await std::move(read);
  // Google also refuses tokens that have already expired or been revoked, so its answer is only
  // logged and the caller goes on as if the token were gone.
  google_log().warn(fmt::format("토큰 폐기 응답: {}", body ? *body : std::string()));
  co_return OAuthResult<void>{};
}

// Asks for the account with the access token as bearer. Every failure, a missing or non-string
// `email` included, is HttpRequest, and `with_email` drops it.
asio::awaitable<OAuthResult<std::string>> GoogleOAuthProvider::user_info(std::string access_token) const {
  auto ex = co_await asio::this_coro::executor;
  auto client = new_client(ex, options_);
  http::Request req(http::Method::get, options_.endpoints.userinfo_url());
  req.bearer(util::SecretString(std::move(access_token)));
  auto sent = client.send(std::move(req));
  auto resp = co_await std::move(sent);
  if (!resp) co_return util::unexpected(OAuthError::http_request(resp.error().display()));
  if (!resp->is_success()) co_return util::unexpected(OAuthError::http_request("사용자 정보 조회 실패"));
  auto read = resp->json();
  auto json = co_await std::move(read);
  if (!json) co_return util::unexpected(OAuthError::http_request(json.error().display()));
  if (json->is_object()) {
    auto it = json->find("email");
    if (it != json->end() && it->is_string()) co_return it->get<std::string>();
  }
  co_return util::unexpected(OAuthError::http_request("email 필드 누락"));
}

// Writes the client in the shape Google uses for installed programs, with everything under
// `installed`. The explicit array call keeps the single redirect address a JSON array.
OAuthResult<void> GoogleOAuthProvider::setup_gmail_mcp_credentials() const {
  nlohmann::json installed = {{"auth_uri", options_.endpoints.authorization_url()},
                              {"client_id", client_id_},
                              {"client_secret", client_secret_.expose()},
                              {"redirect_uris", nlohmann::json::array({"http://localhost"})},
                              {"token_uri", options_.endpoints.token_url()}};
  return write_gmail_file(kGmailClientFile, nlohmann::json{{"installed", std::move(installed)}});
}

OAuthResult<void> GoogleOAuthProvider::write_gmail_mcp_tokens(const OAuthTokens& tokens) {
  // The expiry is stored in milliseconds. The bound is tested before multiplying, since a
  // saturated expiry times 1000 would wrap: 1700003600 becomes 1700003600000, while anything above
  // 9007199254740 seconds becomes 9007199254740991.
  const std::uint64_t millis =
      tokens.expires_at > kMaxExpiryMillis / 1000 ? kMaxExpiryMillis : tokens.expires_at * 1000;
  nlohmann::json content = {{"access_token", tokens.access_token},
                            {"expiry_date", millis},
                            {"refresh_token", tokens.refresh_token},
                            {"token_type", "Bearer"}};
  return write_gmail_file(kGmailTokenFile, content);
}

}  // namespace quorvel::core::oauth

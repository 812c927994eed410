#pragma once
// The vocabulary of the OAuth layer: the tokens kept per provider, the account status
// the page receives, the error of every OAuth operation and the provider interface.
//
//   auto tokens = util::json::read<OAuthTokens>(file_text);   // strict
//   std::string file = util::json::write_pretty(*tokens);     // declared key order
//   std::string page = util::json::write(OAuthStatus::connected(*tokens));
//
// OAuthTokens is written with all five keys in declared order, an absent email as null
// and granted_scopes always as an array; reading skips unknown keys, refuses repeated
// ones, wants access_token, refresh_token and expires_at (a u64), and reads a missing
// or null email as absent and a missing granted_scopes as empty.
//
// Plain values, safe to copy and hand between threads. Provider implementations are
// shared by every task that uses the OAuth manager and must allow concurrent use.
#include "util/expected.hpp"
#include "util/json_record.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::oauth {

struct OAuthTokens {
  std::string access_token;
  std::string refresh_token;  // "" when the provider issued none
  std::uint64_t expires_at = 0;  // Unix seconds (UTC)
  std::optional<std::string> email;
  std::vector<std::string> granted_scopes;
  friend bool operator==(const OAuthTokens&, const OAuthTokens&) = default;
};

inline auto json_schema(util::json::Tag<OAuthTokens>) {
  namespace j = util::json;
  return j::record<OAuthTokens>("OAuthTokens", j::required("access_token", &OAuthTokens::access_token),
                                j::required("refresh_token", &OAuthTokens::refresh_token),
                                j::required("expires_at", &OAuthTokens::expires_at),
                                j::optional("email", &OAuthTokens::email).null_when_absent(),
                                j::defaulted("granted_scopes", &OAuthTokens::granted_scopes));
}

// {"status":"disconnected"} or {"status":"connected","email":…,"expires_at":…,"granted_scopes":[…]}.
// Never carries the tokens themselves. Written only.
struct OAuthStatus {
  bool connected = false;
  std::string email;  // "unknown" when the tokens carry no address
  std::uint64_t expires_at = 0;
  std::vector<std::string> granted_scopes;

  static OAuthStatus disconnected() { return {}; }
  static OAuthStatus connected_with(const OAuthTokens& tokens);
  friend bool operator==(const OAuthStatus&, const OAuthStatus&) = default;
};

void json_write(util::json::Sink& out, const OAuthStatus& status);

struct OAuthError {
  enum class Kind { HttpRequest, TokenExchange, Timeout, Cancelled, RevokeFailed, ProviderNotFound, Storage, BrowserOpen };
  Kind kind;
  std::string text;  // empty for Timeout and Cancelled

  // "HTTP 요청 실패: {}", "토큰 교환 실패: {}", "인증 타임아웃", "인증 취소", "토큰 폐기 실패: {}",
  // "프로바이더를 찾을 수 없음: {}", "저장소 오류: {}", "브라우저 열기 실패: {}".
  std::string display() const;
  static OAuthError provider_not_found(std::string id) { return {Kind::ProviderNotFound, std::move(id)}; }
  static OAuthError storage(std::string t) { return {Kind::Storage, std::move(t)}; }
  static OAuthError http_request(std::string t) { return {Kind::HttpRequest, std::move(t)}; }
  static OAuthError token_exchange(std::string t) { return {Kind::TokenExchange, std::move(t)}; }
  static OAuthError timeout() { return {Kind::Timeout, {}}; }
  static OAuthError revoke_failed(std::string t) { return {Kind::RevokeFailed, std::move(t)}; }
  static OAuthError browser_open(std::string t) { return {Kind::BrowserOpen, std::move(t)}; }
  friend bool operator==(const OAuthError&, const OAuthError&) = default;
};

template <class T>
using OAuthResult = util::Expected<T, OAuthError>;

// A sign-in provider. The four network operations run on the awaiting coroutine's
// executor (any thread) and borrow the provider while they run: the provider must
// outlive them.
class OAuthProvider {
 public:
  virtual ~OAuthProvider() = default;
  // The provider id: the manager's key, the token file's name and what the page sends.
  virtual std::string_view id() const = 0;
  // The name for people and logs.
  virtual std::string_view display_name() const = 0;
  // The scopes requested at sign-in, in the order they are sent.
  virtual const std::vector<std::string>& scopes() const = 0;
  // The whole interactive sign-in: fresh tokens with the account's e-mail address and
  // the granted scopes as far as the provider tells them.
  virtual boost::asio::awaitable<OAuthResult<OAuthTokens>> authorize() const = 0;
  // New tokens for a refresh token.
  virtual boost::asio::awaitable<OAuthResult<OAuthTokens>> refresh(std::string refresh_token) const = 0;
  // Revokes one access or refresh token at the provider.
  virtual boost::asio::awaitable<OAuthResult<void>> revoke(std::string token) const = 0;
  // The e-mail address of the account the access token belongs to.
  virtual boost::asio::awaitable<OAuthResult<std::string>> user_info(std::string access_token) const = 0;
};

}  // namespace quorvel::core::oauth

/*
 * Builds a connected account status from a provider's tokens, writes a status as JSON, and words
 * an OAuth error in Korean.
 */
#include "oauth/provider.hpp"

namespace quorvel::core::oauth {

OAuthStatus OAuthStatus::connected_with(const OAuthTokens& tokens) {
  // Only an absent email is replaced; one that is present but empty stays empty.
  return OAuthStatus{true, tokens.email.value_or("unknown"), tokens.expires_at, tokens.granted_scopes};
}

void json_write(util::json::Sink& out, const OAuthStatus& status) {
  out.begin_object();
  out.key("status");
  out.string(status.connected ? "connected" : "disconnected");
  // A disconnected status ends after its one key, so its zero expiry is not written as if it were
  // a real time.
  if (status.connected) {
    out.key("email");
    out.string(status.email);
    out.key("expires_at");
    out.unsigned_integer(status.expires_at);
    out.key("granted_scopes");
    out.begin_array();
    for (const auto& s : status.granted_scopes) out.string(s);
    out.end_array();
  }
  out.end_object();
}

std::string OAuthError::display() const {
  switch (kind) {
    case Kind::HttpRequest: return "HTTP 요청 실패: " + text;
    case Kind::TokenExchange: return "토큰 교환 실패: " + text;
    case Kind::Timeout: return "인증 타임아웃";
    case Kind::Cancelled: return "인증 취소";
    case Kind::RevokeFailed: return "토큰 폐기 실패: " + text;
    case Kind::ProviderNotFound: return "프로바이더를 찾을 수 없음: " + text;
    case Kind::Storage: return "저장소 오류: " + text;
    case Kind::BrowserOpen: return "브라우저 열기 실패: " + text;
  }
  // Reached only when kind holds none of the listed values; each case above returns.
  return {};
}

}  // namespace quorvel::core::oauth

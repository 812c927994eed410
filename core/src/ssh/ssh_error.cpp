/*
 * Builds the SSH layer's errors and turns them into Korean text for the user. Each factory sets
 * the kind through the private constructor and fills in the fields that kind uses. The others keep
 * their defaults, so callers check kind() before reading them. display() picks the sentence by
 * kind and formats the stored fields into it.
 */
#include "ssh/ssh_error.hpp"

#include <fmt/format.h>

namespace quorvel::core::ssh {

SshError SshError::protocol(std::string what) {
  SshError e(Kind::Protocol);
  e.detail_ = std::move(what);
  return e;
}
SshError SshError::auth_failed() { return SshError(Kind::AuthFailed); }
SshError SshError::key_auth_failed(std::string what) {
  SshError e(Kind::KeyAuthFailed);
  e.detail_ = std::move(what);
  return e;
}
SshError SshError::key_load(std::string what) {
  SshError e(Kind::KeyLoad);
  e.detail_ = std::move(what);
  return e;
}
SshError SshError::channel_closed() { return SshError(Kind::ChannelClosed); }
SshError SshError::timeout() { return SshError(Kind::Timeout); }
SshError SshError::connection_failed(std::string what) {
  SshError e(Kind::ConnectionFailed);
  e.detail_ = std::move(what);
  return e;
}
SshError SshError::data_transfer() { return SshError(Kind::DataTransfer); }
// The exit code stays apart from the message so callers can branch on it, as upload_run does with
// kNotPrivateDirExit.
SshError SshError::command_failed(uint32_t exit_code, std::string message) {
  SshError e(Kind::CommandFailed);
  e.exit_code_ = exit_code;
  e.detail_ = std::move(message);
  return e;
}
// `stored` and `server` share a type, so swapped arguments would compile and show each fingerprint
// under the other's label.
SshError SshError::host_key_mismatch(std::string host, uint16_t port, std::string stored, std::string server) {
  SshError e(Kind::HostKeyMismatch);
  e.host_ = std::move(host);
  e.port_ = port;
  e.stored_ = std::move(stored);
  e.server_ = std::move(server);
  return e;
}
SshError SshError::over_limit(peer::Bound bound, std::string what) {
  SshError e(Kind::OverLimit);
  e.bound_ = bound;
  e.detail_ = std::move(what);
  return e;
}

std::string SshError::display() const {
  // Every kind returns inside the switch; a new kind without a case would reach the end and show
  // an empty message.
  switch (kind_) {
    case Kind::Protocol:
    case Kind::OverLimit: return fmt::format("SSH 프로토콜 오류: {}", detail_);
    case Kind::AuthFailed: return "인증 실패: 사용자 이름 또는 비밀번호가 올바르지 않습니다";
    case Kind::KeyAuthFailed: return fmt::format("키 파일 인증 실패: {}", detail_);
    case Kind::KeyLoad: return fmt::format("키 파일 로드 오류: {}", detail_);
    case Kind::ChannelClosed: return "SSH 채널이 예기치 않게 종료되었습니다";
    case Kind::Timeout: return "연결 시간 초과: 서버가 응답하지 않습니다";
    case Kind::ConnectionFailed: return fmt::format("서버에 연결할 수 없습니다: {}", detail_);
    case Kind::DataTransfer: return "데이터 전송 오류";
    case Kind::CommandFailed: return fmt::format("원격 명령 실행 실패 (종료 코드 {}): {}", exit_code_, detail_);
    case Kind::HostKeyMismatch:
      return fmt::format("호스트 키 불일치 ({}:{}) — 저장된 지문 [{}]과 서버 지문 [{}]이 다릅니다. MITM 공격 가능성!", host_,
                         port_, stored_, server_);
  }
  return {};
}

}  // namespace quorvel::core::ssh

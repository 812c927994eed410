#pragma once
// The error of the SSH layer: eleven kinds, each with the display text the user sees.
// A value type; not thread-safe.
#include "util/peer_limits.hpp"

#include <cstdint>
#include <string>

namespace quorvel::core::ssh {

class SshError {
 public:
  enum class Kind {
    Protocol,          // "SSH 프로토콜 오류: {}"
    AuthFailed,        // password rejected
    KeyAuthFailed,     // "키 파일 인증 실패: {}"
    KeyLoad,           // "키 파일 로드 오류: {}"
    ChannelClosed,     // channel ended under an operation of an established connection
    Timeout,           // connect limit passed
    ConnectionFailed,  // "서버에 연결할 수 없습니다: {}"
    DataTransfer,
    CommandFailed,     // remote command with a non-zero exit status
    HostKeyMismatch,
    OverLimit,         // a request past one of peer_limits' bounds, shown as Protocol is
  };

  SshError() : kind_(Kind::Protocol) {}
  static SshError protocol(std::string what);
  static SshError auth_failed();
  static SshError key_auth_failed(std::string what);
  static SshError key_load(std::string what);
  static SshError channel_closed();
  static SshError timeout();
  static SshError connection_failed(std::string what);
  static SshError data_transfer();
  static SshError command_failed(uint32_t exit_code, std::string message);
  static SshError host_key_mismatch(std::string host, uint16_t port, std::string stored, std::string server);
  static SshError over_limit(peer::Bound bound, std::string what);

  Kind kind() const { return kind_; }
  // The carried text: Protocol/KeyAuthFailed/KeyLoad/ConnectionFailed text, CommandFailed message.
  const std::string& detail() const { return detail_; }
  uint32_t exit_code() const { return exit_code_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& stored() const { return stored_; }
  const std::string& server() const { return server_; }
  // OverLimit: the bound crossed.
  peer::Bound bound() const { return bound_; }

  // The display text.
  std::string display() const;

 private:
  explicit SshError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string detail_;
  uint32_t exit_code_ = 0;
  std::string host_;
  uint16_t port_ = 0;
  std::string stored_;
  std::string server_;
  peer::Bound bound_{};
};

}  // namespace quorvel::core::ssh

#pragma once
// The connect mode of a new SSH terminal: direct, through a plain TCP relay
// (tcp_proxy) or through an SSH jump host (proxy_jump), chosen from the request and
// the saved gateway it names. A reconnect does not choose again.
//
// The caller copies what the choice reads of the saved gateway (GatewayInput) out of
// the gateway store under its lock and releases the lock before connecting.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "credential/credential_store.hpp"
#include "ssh/auth_method.hpp"
#include "ssh/connection.hpp"

namespace quorvel::core::ssh {

struct ConnectRequest {
  std::string host;
  uint16_t port = 0;
  std::string username;
  AuthMethod auth = AuthMethod::password(util::SecretString());
  uint32_t cols = 0;
  uint32_t rows = 0;
  std::optional<std::string> gateway_id;
};

// What the choice reads of a saved gateway.
struct GatewayInput {
  enum class Kind { tcp_proxy, proxy_jump };
  std::string id;
  std::string host;
  uint16_t port = 0;
  Kind kind = Kind::tcp_proxy;
  // proxy_jump only:
  std::optional<std::string> username;
  std::string auth_type;  // "key_file", else a password login
  std::optional<std::string> key_path;
  bool credential_stored = false;
};

// What one connect reads: the mode and each hop's address, login and PTY size.
// direct: TCP to host:port, host key stored under host:port, PTY + shell.
// tcp_proxy: TCP to the gateway (a plain TCP relay to the target); host key and login
// as direct.
// proxy_jump: SSH to the gateway with the gateway's login; the PTY channel runs the
// inner ssh line to host:port as username instead of a shell. Host key checked under
// the gateway.
struct ConnectPlan {
  enum class Mode { direct, tcp_proxy, proxy_jump };
  Mode mode = Mode::direct;
  std::string gateway_host;  // tcp_proxy, proxy_jump
  uint16_t gateway_port = 0;
  std::string gateway_username;            // proxy_jump
  std::optional<AuthMethod> gateway_auth;  // proxy_jump
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::optional<AuthMethod> auth;  // direct, tcp_proxy: the request's method
  uint32_t cols = 0;
  uint32_t rows = 0;
};

// "gateway_{id}": the credential id of a gateway's secret.
std::string gateway_credential_id(const std::string& gateway_id);

// `gateway`: the record found for request.gateway_id; none when the request names no
// gateway or an id the store does not know (both connect directly, silently).
// For a proxy_jump gateway whose credential_stored is set, the secret is read from
// `credentials` (passphrase kind for "key_file", else password kind); a missing item
// or a failed lookup leaves no passphrase / an empty password, and the gateway then
// refuses the login. The lookup blocks on the keychain: call this off the Asio threads.
ConnectPlan choose_connect_mode(const ConnectRequest& request, const std::optional<GatewayInput>& gateway,
                                const credential::CredentialStore* credentials);

// A plan worked out before anything is dialled: where TCP goes, whose host key is
// checked, who logs in there and how, and what the PTY channel runs.
struct ConnectRoute {
  struct Endpoint {
    std::string host;
    uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
  };
  Endpoint dial;
  Endpoint key;
  std::string refused;  // the ConnectionFailed text of a refused TCP connect
  std::string username;
  AuthMethod auth = AuthMethod::password(util::SecretString());
  std::optional<std::string> inner_line;  // proxy_jump: runs instead of a shell
  uint32_t cols = 0;
  uint32_t rows = 0;
  bool through_jump_host() const { return inner_line.has_value(); }
};

// The route of `plan` (no I/O). Protocol when the plan lacks the login method its mode
// needs or the jump host's target would not make a valid inner ssh line.
util::Expected<ConnectRoute, SshError> route_of(ConnectPlan plan);

// The one connect entry: the plan's route, then TCP and handshake under
// options.handshake_limit, the host-key check, the login and the interactive channel
// (ssh/connection.cpp).
boost::asio::awaitable<SshConnection::Result> connect_with_plan(ConnectPlan plan, ConnectOptions options = {});

}  // namespace quorvel::core::ssh

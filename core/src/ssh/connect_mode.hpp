#pragma once
// The connect mode of a new SSH terminal: direct, through a plain TCP relay
// (tcp_proxy) or through an SSH jump host (proxy_jump), chosen from the request and
// the saved gateway it names. A reconnect does not choose again.
//
// The caller copies the gateway record out of the gateway store under its lock and
// releases the lock before connecting. Of the record the choice reads id, host, port,
// connection_type and, for proxy_jump, username, auth_type, key_path, credential_stored.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "credential/credential_store.hpp"
#include "session/profiles.hpp"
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
ConnectPlan choose_connect_mode(const ConnectRequest& request, const std::optional<session::GatewayProfile>& gateway,
                                const credential::CredentialStore* credentials);

// Runs the chosen connect operation.
boost::asio::awaitable<SshConnection::Result> connect_with_plan(ConnectPlan plan, ConnectOptions options = {});

}  // namespace quorvel::core::ssh

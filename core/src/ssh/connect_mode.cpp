#include "ssh/connect_mode.hpp"

#include "util/log.hpp"

#include <fmt/format.h>

namespace quorvel::core::ssh {

namespace {

util::log::Logger& logger() { return util::log::Logger::get("quorvel_core::ssh::connect_mode"); }

}  // namespace

std::string gateway_credential_id(const std::string& gateway_id) { return fmt::format("gateway_{}", gateway_id); }

ConnectPlan choose_connect_mode(const ConnectRequest& request, const std::optional<GatewayInput>& gateway,
                                const credential::CredentialStore* credentials) {
  ConnectPlan plan;
  plan.host = request.host;
  plan.port = request.port;
  plan.username = request.username;
  plan.cols = request.cols;
  plan.rows = request.rows;
  if (!request.gateway_id || !gateway) {
    plan.mode = ConnectPlan::Mode::direct;
    plan.auth = request.auth;
    return plan;
  }
  plan.gateway_host = gateway->host;
  plan.gateway_port = gateway->port;
  if (gateway->kind == GatewayInput::Kind::tcp_proxy) {
    plan.mode = ConnectPlan::Mode::tcp_proxy;
    plan.auth = request.auth;
    return plan;
  }
  plan.mode = ConnectPlan::Mode::proxy_jump;
  plan.gateway_username = gateway->username.value_or("");
  const bool key_login = gateway->auth_type == "key_file";
  std::optional<util::SecretString> secret;
  if (gateway->credential_stored && credentials) {
    auto found = credentials->get_credential_blocking(
        gateway_credential_id(gateway->id),
        key_login ? credential::CredentialKind::passphrase : credential::CredentialKind::password);
    if (found && *found) secret = std::move(**found);
  }
  if (key_login) {
    plan.gateway_auth = AuthMethod::key_file(gateway->key_path.value_or(""), std::move(secret));
  } else {
    plan.gateway_auth = AuthMethod::password(secret ? std::move(*secret) : util::SecretString());
  }
  return plan;
}

boost::asio::awaitable<SshConnection::Result> connect_with_plan(ConnectPlan plan, ConnectOptions options) {
  // choose_connect_mode sets the method each mode needs; a plan built otherwise that
  // lacks it fails here instead of being dereferenced.
  const bool complete = plan.mode == ConnectPlan::Mode::proxy_jump ? plan.gateway_auth.has_value() : plan.auth.has_value();
  if (!complete) {
    logger().error("인증 방법 없는 연결 계획", {{"host", plan.host}, {"port", plan.port}});
    co_return util::unexpected(SshError::protocol("internal error: connect plan without an authentication method"));
  }
  switch (plan.mode) {
    case ConnectPlan::Mode::direct:
      co_return co_await SshConnection::connect(std::move(plan.host), plan.port, std::move(plan.username),
                                                std::move(*plan.auth), plan.cols, plan.rows, std::move(options));
    case ConnectPlan::Mode::tcp_proxy:
      co_return co_await SshConnection::connect_via_tcp_proxy(
          std::move(plan.gateway_host), plan.gateway_port, std::move(plan.host), plan.port, std::move(plan.username),
          std::move(*plan.auth), plan.cols, plan.rows, std::move(options));
    case ConnectPlan::Mode::proxy_jump:
      co_return co_await SshConnection::connect_via_jump_host(
          std::move(plan.gateway_host), plan.gateway_port, std::move(plan.gateway_username),
          std::move(*plan.gateway_auth), std::move(plan.host), plan.port, std::move(plan.username), plan.cols,
          plan.rows, std::move(options));
  }
  co_return util::unexpected(SshError::protocol("unknown connect mode"));
}

}  // namespace quorvel::core::ssh

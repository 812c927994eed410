/*
 * Turns a terminal request and an optional saved gateway into a ConnectPlan, then turns that plan
 * into the ConnectRoute that a connect follows. The first step may block on the credential store;
 * the second does no I/O and can fail. The mode picked in the first step settles which host is
 * dialled, whose host key is checked and which login is used.
 */
#include "ssh/connect_mode.hpp"

#include "util/log.hpp"

#include <fmt/format.h>

namespace quorvel::core::ssh {

namespace {

util::log::Logger& connect_mode_logger() { return util::log::Logger::get("quorvel_core::ssh::connect_mode"); }

}  // namespace

// Gateway "7" gives "gateway_7". The lookup in choose_connect_mode uses this id, so a changed
// format no longer finds secrets stored under the old one.
std::string gateway_credential_id(const std::string& gateway_id) { return fmt::format("gateway_{}", gateway_id); }

ConnectPlan choose_connect_mode(const ConnectRequest& request, const std::optional<GatewayInput>& gateway,
                                const credential::CredentialStore* credentials) {
  ConnectPlan plan;
  plan.host = request.host;
  plan.port = request.port;
  plan.username = request.username;
  plan.cols = request.cols;
  plan.rows = request.rows;
  // Both are needed: an id without a record, or a record without an id, gives a direct plan whose
  // gateway fields stay unset.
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
    // Two layers: the lookup can fail, or it can succeed without an item. Either way `secret`
    // stays empty and the plan is still built.
    if (found && *found) secret = std::move(**found);
  }
  if (key_login) {
    plan.gateway_auth = AuthMethod::key_file(gateway->key_path.value_or(""), std::move(secret));
  } else {
    plan.gateway_auth = AuthMethod::password(secret ? std::move(*secret) : util::SecretString());
  }
  return plan;
}

util::Expected<ConnectRoute, SshError> route_of(ConnectPlan plan) {
  // choose_connect_mode sets the method each mode needs; a plan built otherwise that
  // lacks it fails here instead of being dereferenced.
  const bool jump = plan.mode == ConnectPlan::Mode::proxy_jump;
  std::optional<AuthMethod>& method = jump ? plan.gateway_auth : plan.auth;
  if (!method) {
    connect_mode_logger().error("인증 방법 없는 연결 계획", {{"host", plan.host}, {"port", plan.port}});
    return util::unexpected(SshError::protocol("internal error: connect plan without an authentication method"));
  }
  ConnectRoute route;
  route.auth = std::move(*method);
  route.cols = plan.cols;
  route.rows = plan.rows;
  // Formatted ahead of the switch, while gateway_host is still in the plan; direct mode does not
  // use it.
  const std::string gateway_refused = fmt::format("게이트웨이 {}:{} 연결 실패", plan.gateway_host, plan.gateway_port);
  switch (plan.mode) {
    case ConnectPlan::Mode::direct:
      route.refused = fmt::format("{}:{}", plan.host, plan.port);
      route.dial = {plan.host, plan.port};
      route.key = {std::move(plan.host), plan.port};
      route.username = std::move(plan.username);
      return route;
    case ConnectPlan::Mode::tcp_proxy:
      route.refused = gateway_refused;
      route.dial = {std::move(plan.gateway_host), plan.gateway_port};
      // The relay only passes bytes on, so for target db:22 behind gw:9000 TCP goes to gw:9000
      // while the host key is looked up under db:22.
      route.key = {std::move(plan.host), plan.port};
      route.username = std::move(plan.username);
      return route;
    case ConnectPlan::Mode::proxy_jump: {
      // Built before the route is filled in, so a target that is not valid for the inner line
      // fails before anything is dialled.
      auto line = inner_ssh_line(plan.host, plan.port, plan.username);
      if (!line) return util::unexpected(SshError::protocol(line.error()));
      route.refused = gateway_refused;
      route.dial = {plan.gateway_host, plan.gateway_port};
      route.key = {std::move(plan.gateway_host), plan.gateway_port};
      route.username = std::move(plan.gateway_username);
      route.inner_line = std::move(*line);
      return route;
    }
  }
  // Reached only if `mode` holds a value outside the enum.
  return util::unexpected(SshError::protocol("unknown connect mode"));
}

}  // namespace quorvel::core::ssh

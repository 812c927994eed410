#pragma once
// Helpers of the SSH integration tests: how their coroutines are run (with run_async),
// and the plans of the three connect modes.
#include <chrono>
#include <cstdint>
#include <string>

#include "ssh/connect_mode.hpp"
#include "support/async_run.hpp"

namespace quorvel::test {

// SSH steps run on two threads under a generous limit (sanitizer builds are slow).
inline constexpr int kSshThreads = 2;
inline constexpr std::chrono::seconds kSshLimit{60};

inline core::ssh::ConnectPlan direct_plan(std::string host, uint16_t port, std::string user, core::ssh::AuthMethod auth,
                                         uint32_t cols = 80, uint32_t rows = 24) {
  core::ssh::ConnectPlan p;
  p.host = std::move(host);
  p.port = port;
  p.username = std::move(user);
  p.auth = std::move(auth);
  p.cols = cols;
  p.rows = rows;
  return p;
}

inline core::ssh::ConnectPlan tcp_proxy_plan(std::string gateway_host, uint16_t gateway_port, std::string host,
                                            uint16_t port, std::string user, core::ssh::AuthMethod auth) {
  auto p = direct_plan(std::move(host), port, std::move(user), std::move(auth));
  p.mode = core::ssh::ConnectPlan::Mode::tcp_proxy;
  p.gateway_host = std::move(gateway_host);
  p.gateway_port = gateway_port;
  return p;
}

inline core::ssh::ConnectPlan jump_plan(std::string gateway_host, uint16_t gateway_port, std::string gateway_user,
                                       core::ssh::AuthMethod gateway_auth, std::string host, uint16_t port,
                                       std::string user, uint32_t cols = 80, uint32_t rows = 24) {
  core::ssh::ConnectPlan p;
  p.mode = core::ssh::ConnectPlan::Mode::proxy_jump;
  p.gateway_host = std::move(gateway_host);
  p.gateway_port = gateway_port;
  p.gateway_username = std::move(gateway_user);
  p.gateway_auth = std::move(gateway_auth);
  p.host = std::move(host);
  p.port = port;
  p.username = std::move(user);
  p.cols = cols;
  p.rows = rows;
  return p;
}

}  // namespace quorvel::test

#pragma once
// Helpers of the SSH integration tests: how their coroutines are run (with run_async),
// the plans of the three connect modes, and the names every one of them uses.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fixtures/sshd.hpp"
#include "fixtures/sshd_test.hpp"
#include "ssh/connect_mode.hpp"
#include "ssh/connection.hpp"
#include "ssh/known_hosts.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"
#include "util/secret_string.hpp"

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

// Brought in whole by each SSH test file: `using namespace quorvel::test::ssh_names;`.
namespace ssh_names {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::ssh::AuthMethod;
using core::ssh::ConnectOptions;
using core::ssh::HostKeyVerifyResult;
using core::ssh::KnownHostsStore;
using core::ssh::short_fingerprint;
using core::ssh::SshChannel;
using core::ssh::SshConnection;
using core::ssh::SshError;
using core::util::SecretString;
using test::kSshLimit;
using test::kSshThreads;
using test::read_text;
using test::run_async;
using test::ssh_key;
using test::ssh_password;
using test::Sshd;
using test::TempDir;
}  // namespace ssh_names

}  // namespace quorvel::test

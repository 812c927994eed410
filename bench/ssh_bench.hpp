#pragma once
// Shared by the benchmarks against the sshd test fixture: the fixture's key login for us
// and for the OpenSSH programs, a known-hosts file of the benchmark's own, and one
// coroutine run to its end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/sshd.hpp"
#include "ssh/connect_mode.hpp"
#include "ssh/connection.hpp"

namespace quorvel::bench {

inline core::ssh::ConnectOptions known_hosts_in(const std::filesystem::path& dir) {
  core::ssh::ConnectOptions o;
  o.known_hosts_path = dir / "known_hosts.json";
  return o;
}

inline core::ssh::AuthMethod fixture_key() {
  return core::ssh::AuthMethod::key_file(test::Sshd::client_key(test::Sshd::ClientKey::Ed25519).string());
}

// Our connection to the fixture with its key; known hosts kept in `dir`.
inline boost::asio::awaitable<core::ssh::SshConnection> connect_fixture(uint16_t port, std::filesystem::path dir) {
  core::ssh::ConnectPlan plan;
  plan.host = "127.0.0.1";
  plan.port = port;
  plan.username = test::Sshd::user();
  plan.auth = fixture_key();
  plan.cols = 80;
  plan.rows = 24;
  core::ssh::ConnectOptions options = known_hosts_in(dir);
  auto c = co_await core::ssh::connect_with_plan(std::move(plan), std::move(options));
  if (!c) throw std::runtime_error(c.error().display());
  co_return std::move(c->connection);
}

// On a fresh io_context served by this thread and one more.
template <class T>
T run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  std::thread t([&io] { io.run(); });
  io.run();
  t.join();
  return f.get();
}

// The fixture's sshd, or null (with the reason on stderr) where this machine cannot run it.
inline std::unique_ptr<test::Sshd> start_sshd() {
  std::string why;
  if (!test::Sshd::available(&why)) {
    std::fprintf(stderr, "sshd fixture unavailable: %s\n", why.c_str());
    return nullptr;
  }
  return test::Sshd::start();
}

// Options for the OpenSSH client programs (ssh, scp) that log in to the fixture with its
// key and nothing else: no configuration, agent, other keys or known-hosts file.
inline std::vector<std::string> openssh_login_options() {
  return {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
          "-o", "IdentitiesOnly=yes", "-F", "/dev/null", "-i", test::Sshd::client_key(test::Sshd::ClientKey::Ed25519).string()};
}

// `ssh -q <login options> <flags> -p <port> user@127.0.0.1 [command]`.
inline std::vector<std::string> ssh_argv(uint16_t port, const std::vector<std::string>& flags,
                                         const std::string& command = {}) {
  std::vector<std::string> v = {"ssh", "-q"};
  for (auto& o : openssh_login_options()) v.push_back(std::move(o));
  v.insert(v.end(), flags.begin(), flags.end());
  v.insert(v.end(), {"-p", std::to_string(port), test::Sshd::user() + "@127.0.0.1"});
  if (!command.empty()) v.push_back(command);
  return v;
}

}  // namespace quorvel::bench

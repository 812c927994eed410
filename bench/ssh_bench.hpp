#pragma once
// Shared by the benchmarks against the sshd test fixture: the fixture's key login, a
// known-hosts file of the benchmark's own, and one coroutine run to its end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "fixtures/sshd.hpp"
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

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace quorvel::bench

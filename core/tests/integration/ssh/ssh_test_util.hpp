#pragma once
// Helpers of the SSH integration tests: run one coroutine to completion on an
// io_context with a few threads, under a generous safety limit; the plans of the three
// connect modes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ssh/connect_mode.hpp"

namespace quorvel::test {

template <class T>
T run_coro(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60), int threads = 2) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  const bool ready = fut.wait_for(limit) == std::future_status::ready;
  if (!ready) io.stop();
  for (auto& t : pool) t.join();
  if (!ready) throw std::runtime_error("coroutine did not finish in time");
  return fut.get();
}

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

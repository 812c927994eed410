#pragma once
// Helpers of the SSH integration tests: run one coroutine to completion on an
// io_context with a few threads, under a generous safety limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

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

}  // namespace quorvel::test

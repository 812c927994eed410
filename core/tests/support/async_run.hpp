#pragma once
// Runs a coroutine to completion in a test: on a fresh io_context with `threads` threads,
// until the context has no work left, failing (instead of hanging) after `limit`.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

// ASSERT_* cannot be used inside a coroutine (they `return`); these end an
// awaitable<void> coroutine instead.
#define CO_ASSERT_TRUE(cond)                                    \
  do {                                                          \
    if (!(cond)) {                                              \
      ADD_FAILURE() << "expected true: " #cond;                 \
      co_return;                                                \
    }                                                           \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace quorvel::test {

template <class T>
T run_async(boost::asio::io_context& ctx, boost::asio::awaitable<T> op, int threads = 1,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<V> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, auto... v) {
    error = e;
    if constexpr (sizeof...(v) > 0) {
      if (!e) result.emplace(std::move(v)...);
    } else {
      result.emplace();
    }
    done = true;
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&ctx, limit] { ctx.run_for(limit); });
  // Runs until no work is left (not stopped at the coroutine's end: a thread that is
  // still posting to the context must be done with it before it is destroyed).
  ctx.run_for(limit);
  ctx.stop();
  for (auto& t : extra) t.join();
  if (!done) {
    ADD_FAILURE() << "coroutine did not finish in " << limit.count() << " ms";
    throw std::runtime_error("coroutine timed out");
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
T run_async(boost::asio::awaitable<T> op, int threads = 1) {
  boost::asio::io_context ctx;
  return run_async(ctx, std::move(op), threads);
}

}  // namespace quorvel::test

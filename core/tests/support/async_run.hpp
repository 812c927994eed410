#pragma once
// Running coroutines under test, failing (instead of hanging) after a time limit:
//   run_async   one coroutine on an io_context (a fresh one unless the test gives its own)
//               with `threads` threads, until the context has no work left;
//   AsyncRunner an io_context served by a few threads for the whole test, for objects
//               that keep its executor across several runs.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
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

[[noreturn]] inline void coroutine_timed_out(std::chrono::milliseconds limit) {
  ADD_FAILURE() << "coroutine did not finish in " << limit.count() << " ms";
  throw std::runtime_error("coroutine did not finish in time");
}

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
  if (!done) coroutine_timed_out(limit);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
T run_async(boost::asio::awaitable<T> op, int threads = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context ctx;
  return run_async(ctx, std::move(op), threads, limit);
}

class AsyncRunner {
 public:
  // Its threads run with every signal blocked, as the program's thread pool's do: a
  // write to a pipe whose reader is gone (a server stopped while it starts) fails with
  // EPIPE there instead of ending the test with SIGPIPE.
  explicit AsyncRunner(int threads = 2) : guard_(io_.get_executor()) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lk(m_);
        ++finished_;
        cv_.notify_all();
      });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  // Work still under way is let end first: a blocking-pool thread that has just posted
  // its answer still holds the context until its post returns, and a context stopped
  // and destroyed under it is a use after free. Work that does not end (a read that
  // never returns) is stopped after a moment.
  ~AsyncRunner() {
    guard_.reset();
    {
      std::unique_lock lk(m_);
      if (!cv_.wait_for(lk, std::chrono::seconds(1), [this] { return finished_ == threads_.size(); })) io_.stop();
    }
    for (auto& t : threads_) t.join();
  }
  AsyncRunner(const AsyncRunner&) = delete;
  AsyncRunner& operator=(const AsyncRunner&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }

  // The coroutine's result; its exception, or a test failure after `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto fut = boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) coroutine_timed_out(limit);
    return fut.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t finished_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::test

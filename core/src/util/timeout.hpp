#pragma once
// Time limits for awaitables.
//
//   Expected<Reply, TimedOut> r = co_await with_timeout(30s, client.call(req));
//   co_await sleep_for(100ms);
//
// with_timeout runs `op` and a timer side by side; whichever finishes first cancels the
// other. On expiry the operation is cancelled (its pending async operation completes
// with operation_aborted) and TimedOut is returned once it has unwound. If the operation
// produced its value anyway (it completed as the deadline passed), the value wins: a
// received value is never thrown away for a timeout. Exceptions of `op` propagate.
//
// Thread-safety: as the operation's own. The operation runs as a child coroutine on the
// caller's executor; if that executor is multi-threaded, use a strand so the operation
// and the timer do not race on the operation's cancellation. An operation that ignores
// cancellation (run_blocking) delays the result until it finishes.
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace quorvel::core::util {

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

template <class T>
using TimedValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<std::optional<TimedValue<T>>> timed_wrap(boost::asio::awaitable<T> op) {
  std::optional<TimedValue<T>> out;
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out.emplace();
  } else {
    out.emplace(co_await std::move(op));
  }
  co_return out;
}

}  // namespace detail

template <class T>
boost::asio::awaitable<Expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit,
                                                           boost::asio::awaitable<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, limit);
  auto inner = boost::asio::co_spawn(ex, detail::timed_wrap<T>(std::move(op)), boost::asio::deferred);
  auto expiry = timer.async_wait(boost::asio::deferred);
  auto group = boost::asio::experimental::make_parallel_group(std::move(inner), std::move(expiry));
  auto [order, error, value, timer_ec] =
      co_await std::move(group).async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)timer_ec;
  if (value) {
    if constexpr (std::is_void_v<T>) {
      co_return Expected<void, TimedOut>{};
    } else {
      co_return Expected<T, TimedOut>(std::move(*value));
    }
  }
  if (order[0] == 0 && error) std::rethrow_exception(error);
  co_return unexpected(TimedOut{});
}

}  // namespace quorvel::core::util

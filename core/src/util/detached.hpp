#pragma once
// Tasks that nobody waits for. Asio drops the exception of a task started with
// co_spawn(..., detached) without a word, so whoever waited on that task's work (a
// reply, a channel, a pending request) would wait for good. spawn_detached logs such an
// exception and then runs the task's own clean-up.
//
//   util::spawn_detached(strand, io_loop(state), "stdio I/O loop", [state] { state->finish(); });
//
// The task's frame, and with it every object it owned, is gone before `on_failure`
// runs; `on_failure` runs on `ex` (so on the strand when `ex` is one) and only after an
// exception. Thread-safety: may be called from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <string>

namespace quorvel::core::util {

void spawn_detached(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name,
                    std::function<void()> on_failure = {});

// An escaped exception as the log shows it: its type, and for a system error the
// code's message. Other exception texts stay out of the log: they may quote what the
// task held (a token, a request).
std::string describe_exception(const std::exception_ptr& e);

}  // namespace quorvel::core::util

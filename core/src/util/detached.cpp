/*
 * Starts a coroutine whose completion handler receives any escaped exception as a pointer, turns
 * it into log text by rethrowing it, and then calls the caller's clean-up.
 */
#include "util/detached.hpp"

#include "util/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>

#include <system_error>
#include <typeinfo>

namespace quorvel::core::util {

namespace {

const log::Logger& logger() { return log::Logger::get("quorvel_core::util::detached"); }

}  // namespace

std::string describe_exception(const std::exception_ptr& e) {
  if (!e) return {};
  // The order of the handlers matters: both system_error types derive from std::exception, so the
  // general handler placed first would take them and lose the code's message.
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return boost::core::demangle(typeid(s).name()) + ": " + s.code().message();
  } catch (const std::system_error& s) {
    return boost::core::demangle(typeid(s).name()) + ": " + s.code().message();
  } catch (const std::exception& s) {
    return boost::core::demangle(typeid(s).name());
  } catch (...) {
    return "unknown exception";
  }
}

void spawn_detached(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name,
                    std::function<void()> on_failure) {
  auto done = [name = std::move(name), on_failure = std::move(on_failure)](std::exception_ptr e) noexcept {
    // A task that ended normally passes a null pointer, so nothing is logged and on_failure is not
    // called.
    if (!e) return;
    try {
      logger().error("분리된 작업이 예외로 끝남", {{"task", name}, {"error", describe_exception(e)}});
      // on_failure defaults to an empty std::function, and calling an empty one would throw
      // std::bad_function_call.
      if (on_failure) on_failure();
    } catch (...) {
      // Nothing may leave a completion handler: it would end the thread's run().
      try {
        logger().error("분리된 작업의 정리 실패", {{"task", name}, {"error", describe_exception(std::current_exception())}});
      } catch (...) {
      }
    }
  };
  boost::asio::co_spawn(ex, std::move(task), std::move(done));
}

}  // namespace quorvel::core::util

// Detached tasks: an escaped exception is logged and the task's clean-up runs, on the
// task's own executor, after everything the task owned is gone.
#include "util/detached.hpp"

#include "support/async_run.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace asio = boost::asio;
using quorvel::core::util::spawn_detached;

namespace {

// The ways the task can end; the thrown integer stands apart because it has no std::exception base
// to take a description from.
enum class Throws { nothing, runtime_error, system_error, integer };

// owned lives in the coroutine frame, so its release shows that the frame has been destroyed.
asio::awaitable<void> task(Throws what, std::shared_ptr<int> owned) {
  (void)owned;
  switch (what) {
    case Throws::nothing: co_return;
    // The message looks like a credential, so the test can check that exception text stays out of
    // the log.
    case Throws::runtime_error: throw std::runtime_error("token=ghp_secret");
    // Here the message of the error code is expected in the log, next to the type.
    case Throws::system_error: throw boost::system::system_error(asio::error::connection_reset, "read");
    case Throws::integer: throw 7;
  }
}

// What the clean-up observed when it ran, carried back to the test through a promise.
struct Seen {
  bool on_strand = false;
  bool owned_released = false;
};

}  // namespace

TEST(SpawnDetached, AnEscapedExceptionIsLoggedWithoutItsTextAndTheCleanUpRuns) {
  quorvel::test::AsyncRunner rt(3);
  struct Case {
    Throws what;
    std::string error_field;  // empty: nothing is logged and no clean-up runs
  };
  const Case cases[] = {
      {Throws::nothing, ""},
      {Throws::runtime_error, "error=std::runtime_error"},
      {Throws::system_error, "error=boost::system::system_error: Connection reset by peer"},
      {Throws::integer, "error=unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_field);
    quorvel::test::LogCapture cap;
    auto strand = asio::make_strand(rt.executor());
    auto owned = std::make_shared<int>(1);
    // The weak pointer observes without owning; once owned is moved into the task, the frame holds
    // the only reference.
    std::weak_ptr<int> watch = owned;
    auto seen = std::make_shared<std::promise<Seen>>();
    spawn_detached(strand, task(c.what, std::move(owned)), "probe task", [strand, watch, seen]() {
      seen->set_value(Seen{strand.running_in_this_thread(), watch.expired()});
    });
    // The local seen keeps the promise alive even if the clean-up is discarded without running.
    // The future then times out, where a destroyed promise would make it ready with an error.
    auto cleanup = seen->get_future();
    if (c.error_field.empty()) {
      // The task ended normally: its work is done and nothing else happens.
      auto drained = asio::post(strand, asio::use_future);
      drained.wait_for(std::chrono::seconds(10));
      // That something does not happen can only be checked by waiting, so this case spends the
      // full 200 ms.
      EXPECT_EQ(cleanup.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      EXPECT_TRUE(cap.matching({"분리된 작업"}).empty());
      continue;
    }
    ASSERT_EQ(cleanup.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Seen s = cleanup.get();
    EXPECT_TRUE(s.on_strand);
    EXPECT_TRUE(s.owned_released);
    EXPECT_TRUE(cap.contains("ERROR quorvel_core::util::detached: 분리된 작업이 예외로 끝남 task=probe task " +
                             c.error_field))
        << (cap.lines().empty() ? std::string("no log line") : cap.lines().back());
    EXPECT_FALSE(cap.contains("ghp_secret"));
  }
}

TEST(SpawnDetached, AFailingCleanUpIsLoggedAndTheRuntimeGoesOn) {
  // With a single thread, an exception that escaped the clean-up would leave nobody to run the
  // later post.
  quorvel::test::AsyncRunner rt(1);
  quorvel::test::LogCapture cap;
  spawn_detached(rt.executor(), task(Throws::runtime_error, nullptr), "probe task",
                 [] { throw std::logic_error("cleanup"); });
  // The line is written on the runtime thread, so the test waits for it instead of looking once.
  EXPECT_TRUE(cap.wait_for("분리된 작업의 정리 실패 task=probe task error=std::logic_error"));
  // The one runtime thread survived the clean-up's exception: later work still runs.
  auto after = asio::post(rt.executor(), asio::use_future([] { return 42; }));
  ASSERT_EQ(after.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(after.get(), 42);
}

#pragma once
// Runs blocking work (keychain calls, file listings, curl easy handles, PTY reads) off
// the async threads.
//
//   std::vector<Entry> entries = co_await run_blocking([dir] { return list_dir(dir); });
//
// fn runs on the process-wide blocking pool; the caller resumes on its own executor with
// fn's result, or fn's exception is rethrown there. The pool starts a thread whenever no
// thread is idle (up to 512), and idle threads end after 10 s, so long blocking reads do
// not starve other work.
//
// Thread-safety: run_blocking and BlockingPool::submit may be called from any thread.
// fn runs on some pool thread and must not touch state owned by the caller's strand
// without its own synchronisation. A pending run_blocking is not cancellable: it
// completes when fn returns.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel::core::util {

class BlockingPool {
 public:
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  // The process-wide pool (never destroyed: its threads may still be blocked at exit).
  static BlockingPool& instance();

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::unique_ptr<Job> job);
  std::size_t threads() const;
  // Waits until no job is queued or running, for at most `limit`; false when some still
  // is. At quit, before the runtime goes whose executors the jobs' answers are posted to.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  void worker();
  void finished_one();  // under m_

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::condition_variable idle_cv_;  // for wait_idle
};

namespace detail {

template <class R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;

  R take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
  }
};

template <class F, class R, class Handler>
class BlockingJob final : public BlockingPool::Job {
 public:
  BlockingJob(F fn, std::shared_ptr<BlockingOutcome<R>> out, Handler h, boost::asio::any_io_executor ex)
      : fn_(std::move(fn)), out_(std::move(out)), handler_(std::move(h)), ex_(std::move(ex)) {}

  void run() override {
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        out_->value.emplace();
      } else {
        out_->value.emplace(fn_());
      }
    } catch (...) {
      out_->error = std::current_exception();
    }
    // The handler, the outcome and one tracked executor go to the caller's thread and
    // are dropped there: once posted, this thread no longer touches the result the
    // caller reads. A second tracked executor is held here until the post has returned,
    // since posting wakes the context after it let go of its lock: until then the context
    // has work, and an owner that runs it until none is left cannot destroy it under us.
    auto ex = boost::asio::prefer(ex_, boost::asio::execution::outstanding_work.untracked);
    auto posting = ex_;
    boost::asio::post(ex, [h = std::move(handler_), work = std::move(ex_), out = std::move(out_)]() mutable {
      std::move(h)();
      auto done = std::move(work);
      auto taken = std::move(out);
    });
  }

 private:
  F fn_;
  std::shared_ptr<BlockingOutcome<R>> out_;
  Handler handler_;
  boost::asio::any_io_executor ex_;
};

template <class F, class R>
struct BlockingInitiation {
  F fn;
  std::shared_ptr<BlockingOutcome<R>> out;

  template <class Handler>
  void operator()(Handler&& handler) {
    boost::asio::any_io_executor ex = boost::asio::prefer(
        boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
    using H = std::decay_t<Handler>;
    BlockingPool::instance().submit(std::make_unique<BlockingJob<F, R, H>>(
        std::move(fn), std::move(out), std::forward<Handler>(handler), std::move(ex)));
  }
};

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "run_blocking: return a value, not a reference");
  auto out = std::make_shared<detail::BlockingOutcome<R>>();
  detail::BlockingInitiation<F, R> init{std::move(fn), out};
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(std::move(init),
                                                                                     boost::asio::use_awaitable);
  co_return out->take();
}

}  // namespace quorvel::core::util

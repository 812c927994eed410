/*
 * Queues jobs under one mutex and runs them on detached workers. A submit either wakes a waiting
 * worker or starts a new one. Workers drain the queue in order, and the counters kept under that
 * mutex decide thread growth and when wait_idle may return.
 */
#include "util/blocking.hpp"

#include <system_error>
#include <thread>

namespace quorvel::core::util {

BlockingPool& BlockingPool::instance() {
  static BlockingPool* pool = new BlockingPool(512, std::chrono::seconds(10));
  return *pool;
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  std::unique_lock lk(m_);
  jobs_.push_back(std::move(job));
  // A notified worker counts as idle until it retakes the lock, so idle workers are weighed
  // against queued jobs: with one idle and two queued, 1 < 2 starts another thread.
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    lk.unlock();
    cv_.notify_one();
    return;
  }
  // Counted before the thread exists, so concurrent submits cannot exceed the cap.
  ++threads_;
  lk.unlock();
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: run the oldest job here rather than leave it unserved.
    lk.lock();
    --threads_;
    if (threads_ > 0 || jobs_.empty()) return;
    auto j = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lk.unlock();
    j->run();
    j.reset();
    lk.lock();
    finished_one();
  }
}

void BlockingPool::finished_one() {
  if (--running_ == 0 && jobs_.empty()) idle_cv_.notify_all();
}

bool BlockingPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  return idle_cv_.wait_for(lk, limit, [this] { return running_ == 0 && jobs_.empty(); });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(m_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lk(m_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lk, idle_timeout_, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lk.unlock();
    job->run();
    // Destroyed unlocked, yet still counted as running, so wait_idle also covers the job's
    // destructor.
    job.reset();
    lk.lock();
    finished_one();
  }
}

}  // namespace quorvel::core::util

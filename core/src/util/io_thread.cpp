#include "util/io_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace quorvel::core::util {

namespace asio = boost::asio;

struct IoThread::State {
  // One thread: a post from it goes to its own queue and wakes nobody.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool ran_out = false;
};

namespace {

// States whose tasks did not end: reachable until the process ends, never destroyed.
std::mutex g_kept_mutex;
std::vector<void*>& kept() {
  static auto* states = new std::vector<void*>();
  return *states;
}

}  // namespace

IoThread::IoThread(std::string name) : state_(std::make_unique<State>()), executor_(state_->io.get_executor()) {
  // Signals stay with the main thread, as on the pool's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  State* s = state_.get();
  s->thread = std::thread([s, name = std::move(name)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    s->io.run();
    std::lock_guard lock(s->m);
    s->ran_out = true;
    s->cv.notify_all();
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

IoThread::~IoThread() { (void)finish(std::chrono::milliseconds(0)); }

asio::any_io_executor IoThread::executor() const { return executor_; }

bool IoThread::finish(std::chrono::milliseconds grace) {
  if (finished_) return ended_;
  finished_ = true;
  State* s = state_.get();
  s->guard.reset();
  {
    std::unique_lock lock(s->m);
    ended_ = s->cv.wait_for(lock, grace, [s] { return s->ran_out; });
  }
  if (!ended_) s->io.stop();
  s->thread.join();
  if (!ended_) {
    log::Logger::get("quorvel_core::util::io_thread").warn("작업이 끝나지 않은 채 스레드를 멈춤", {{"grace_ms", grace.count()}});
    std::lock_guard lock(g_kept_mutex);
    kept().push_back(state_.release());
  }
  return ended_;
}

}  // namespace quorvel::core::util

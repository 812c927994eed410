#pragma once
// An io_context run by one thread of its own. Tasks that hand work to each other many
// times a second (a terminal's PTY reader and its actor) belong here: on one thread a
// hand-off queues behind the running task, where on a pool it wakes another thread, a
// context switch for every chunk of output.
//
//   util::IoThread terminals("qv-terminals");
//   spawn_session_actor(terminals.executor(), ...);
//   ...                                  // the tasks end (their sessions are closed)
//   terminals.finish(kGrace);            // while the contexts they post to still run
//
// Its tasks post to other contexts and are woken from them, so the order of the end
// matters: finish() lets them end by themselves while those contexts still run. What
// has not ended after `grace` is stopped and kept, never destroyed: its frames may point
// into contexts that are gone by then; the process's end takes it.
//
// Thread-safety: executor() from any thread; finish() and the destructor from any
// thread but its own.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace quorvel::core::util {

class IoThread {
 public:
  // `name` is the thread's name as the system shows it (at most 15 bytes are kept).
  explicit IoThread(std::string name);
  // finish() with no grace, if it has not run.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::any_io_executor executor() const;

  // True when every task had ended within `grace`; false when some were stopped and
  // kept. Later calls answer as the first did.
  bool finish(std::chrono::milliseconds grace);

 private:
  struct State;
  std::unique_ptr<State> state_;
  boost::asio::any_io_executor executor_;
  bool finished_ = false;
  bool ended_ = false;
};

}  // namespace quorvel::core::util

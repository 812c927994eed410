#pragma once
// Internal: the per-connection reactor that owns the libssh session. Everything here
// runs on the reactor's strand unless a comment says otherwise.
//
// Model: every libssh call is followed by after_call(). libssh counts the packets it
// processes; when the count moved (or pending output reached the socket, or the
// connection died), after_call() wakes every coroutine parked in wait_change(), which
// then re-checks its own condition. Socket readiness comes from an Asio descriptor on
// a dup of the session's socket: readable -> ssh_event_dopoll(0) processes what arrived;
// writable while libssh holds unsent output -> ssh_blocking_flush(0).
//
// Output: each libssh write sends at once what the socket takes; the rest waits in
// libssh's buffer for the writable wait above. Writers may add to that buffer until it
// holds kMaxUnsent bytes of channel data, and wait only then.
#include "util/peer_limits.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::core::ssh::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

struct ChannelState {
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  bool keep_stderr = false;
  bool exec = false;  // runs a command: one left before its end is sent TERM
  std::vector<char> staged;  // standard output taken from libssh, not yet handed out
  size_t staged_pos = 0;
  std::optional<uint32_t> exit_status;
  std::optional<std::string> exit_signal;
  bool core_dumped = false;
  std::string error_message;
  bool remote_eof = false;
  bool remote_closed = false;
  bool eof_sent = false;
  bool closed_here = false;  // close sent (close() or release)
};

struct PendingForwarded {
  std::shared_ptr<ChannelState> state;
  std::string address;
  uint16_t port = 0;
  std::string originator;
  uint16_t originator_port = 0;
};

class Reactor : public std::enable_shared_from_this<Reactor> {
 public:
  explicit Reactor(boost::asio::any_io_executor ex);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  Strand& strand() { return strand_; }
  ssh_session session() const { return session_; }

  // Hands a connected TCP socket to libssh (which then owns it) and watches a dup.
  bool attach_socket(int fd, std::string& error);
  // After the handshake: process incoming packets as the socket becomes readable.
  bool start_pump(std::string& error);

  void after_call();
  void kick();
  // Parks the calling coroutine (on the strand) until the next change.
  static boost::asio::awaitable<void> wait_change(std::shared_ptr<Reactor> self);

  bool dead() const { return dead_; }
  const std::string& dead_reason() const { return dead_reason_; }
  // Channel data handed to libssh since its output buffer was last seen empty.
  size_t unsent() const { return unsent_; }
  void note_unsent(size_t n) { unsent_ += n; }
  static constexpr size_t kMaxUnsent = 64 * 1024;
  // Sends disconnect (once), closes the socket, fails every waiter.
  void shutdown(const std::string& reason);
  bool connected() const { return connected_.load(); }  // any thread

  std::shared_ptr<ChannelState> adopt_channel(ssh_channel ch, bool keep_stderr);
  void release_channel(const std::shared_ptr<ChannelState>& st);
  // Asks the server to end the command of an exec channel that has not ended yet
  // (a channel close alone leaves a command that does not write running).
  void stop_command(ChannelState& st);

  // While set, libssh's log output is tapped for the negotiated host-key algorithm.
  bool tap_log = false;
  std::string negotiated_hostkey;
  struct LogTap {
    explicit LogTap(Reactor& r);
    ~LogTap();
    bool on;
  };

  // Set once before the connection is handed out (then read from any thread).
  bool jump_host = false;
  std::chrono::milliseconds command_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds read_limit{peer::kRemoteReadTime};
  std::uint64_t command_output_limit = peer::kCommandOutputBytes;

  // One global request ("tcpip-forward", "cancel-tcpip-forward") at a time.
  bool global_busy = false;
  // One went unanswered past its limit: no further one is made.
  bool global_unanswered = false;
  int active_forwards = 0;
  std::deque<PendingForwarded> forwarded;
  static constexpr size_t kMaxForwardedQueue = 64;

 private:
  static void on_log(int priority, const char* function, const char* buffer, void* userdata);
  static int on_message(ssh_session session, ssh_message msg, void* userdata);
  void arm();
  void on_readable(const boost::system::error_code& ec);
  void on_writable(const boost::system::error_code& ec);
  void discard_stderr();
  void beat();
  // ssh_disconnect, then the socket libssh was handed is closed.
  void disconnect();

  Strand strand_;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_counter_struct socket_counter_{};
  ssh_counter_struct raw_counter_{};
  uint64_t seen_packets_ = 0;
  boost::asio::posix::stream_descriptor sd_;
  boost::asio::steady_timer change_;
  // Wakes parked coroutines once a second, so a change that came without its wake-up
  // (rare, under load) costs a second instead of leaving the operation hung.
  boost::asio::steady_timer heartbeat_;
  int waiters_ = 0;
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool write_pending_ = false;
  size_t unsent_ = 0;
  bool pumping_ = false;
  bool dead_ = false;
  bool in_after_call_ = false;
  std::string dead_reason_;
  std::atomic<bool> connected_{false};
  // The socket handed to libssh, which ssh_disconnect leaves open; -1 once closed.
  int socket_fd_ = -1;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::vector<std::weak_ptr<ChannelState>> channels_;
};

}  // namespace quorvel::core::ssh::detail

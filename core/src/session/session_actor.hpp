#pragma once
// SessionActor: the one task that serves a terminal session. It owns the transport
// (SSH or local PTY), takes the session's commands one at a time from its bounded
// queue, forwards terminal output to the event bus chunk by chunk, accepts connections
// handed over by the session's local port forwards, and reconnects a lost SSH
// connection with back-off.
//
// Each pass of the loop waits on three queues at once (commands, output, forwarded
// connections), starting at a random one, and handles exactly one value; nothing that
// arrived is lost. While terminal input is written, output keeps being forwarded, so a
// large paste whose echo fills the output side cannot stall both directions.
//
// File requests (listing, read, write), transfers and remote-access set-up and teardown
// each run in a task of their own beside the loop, on the actor's strand, at most
// peer::kRunningFileRequests at once and the rest waiting in order (set-ups and teardowns
// also one at a time among themselves): a remote command or a global request that hangs
// holds up neither the terminal nor the other requests, and a close ends them. Listings
// have places of their own (as many again), so the file panel never waits behind reads
// or transfers that trickle until their limits. A teardown past the waiting bound still
// takes its forward down: the port refuses channels at once and the server's listener
// is cancelled beside the queue. The actor waits for them (after closing the connection under
// them) before it reconnects or ends.
//
// Output is flow-controlled: while the session's lane on the event bus holds its bound of
// output bytes, the actor leaves the output queued and serves only commands and connections, so the full
// queue stops the transport's reader and the shell blocks; no output is dropped, and a
// key press (Ctrl+C) still reaches the shell.
//
// Reconnect: the same connect mode and login as the first connect (direct, through a
// TCP relay, or through a jump host), the last terminal size the page set, back-off
// doubling from first_delay up to max_delay. Commands that arrive meanwhile are kept
// in order and served after the reconnect; only Close acts at once (the session then
// ends Disconnected). When every attempt failed, each kept request with a reply is
// answered with the error. A host key the store does not know fails the attempt.
//
// Close: a Close command, the end of the command queue, or close_signal() stopped. The
// signal reaches the actor ahead of everything still queued: a write in progress (into
// a program that reads no input, say) is abandoned, and the requests still queued are
// dropped (those with a reply are answered with an error), so a session with megabytes
// of input waiting still closes at once.
//
// Every session's last event is exactly one status: Exited (with the code), Closed or
// Disconnected.
//
// Thread-safety: the actor is moved into its task and touched only there. Run it on a
// strand (spawn_session_actor does) so the parts of one request run one at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_bus.hpp"
#include "portforward/forwarded_connection.hpp"
#include "portforward/stop_signal.hpp"
#include "session/session_command.hpp"
#include "session/session_transport.hpp"
#include "ssh/connect_mode.hpp"
#include "ssh/connection.hpp"
#include "util/async_mutex.hpp"
#include "util/channel.hpp"
#include "util/expected.hpp"
#include "util/select.hpp"

namespace quorvel::core::session {

inline constexpr std::size_t kCommandQueueCapacity = 64;
inline constexpr std::size_t kForwardQueueCapacity = 256;
// The answer of every request still waiting or running when the session ends.
inline constexpr std::string_view kSessionEnded = "세션이 종료되었습니다";

// The refusal of an SSH request on a local session.
inline constexpr std::string_view kSshOnlyRequest = "SSH 전용 명령이 non-SSH transport에 전달됨 (T019/T040 이후 버그)";
// CR LF, yellow "[재연결 성공]", reset, CR LF: 31 bytes.
inline constexpr std::string_view kReconnectNotice = "\r\n\x1b[33m[재연결 성공]\x1b[0m\r\n";

struct ReconnectConfig {
  // How the session was first connected (mode, gateway, target, both logins, size).
  ssh::ConnectPlan plan;
  uint32_t max_attempts = 5;
  std::chrono::milliseconds first_delay{std::chrono::seconds(1)};
  std::chrono::milliseconds max_delay{std::chrono::seconds(30)};
  // Handshake limit (15 s) and known-hosts file of each attempt.
  ssh::ConnectOptions connect_options;
  // How an attempt connects; unset: SSH by the plan.
  TransportConnector connect;
};

struct LoopExit {
  enum class Kind { ProcessExited, Closed, TransportLost };
  Kind kind = Kind::Closed;
  int32_t exit_code = 0;  // ProcessExited
};

struct ReverseForwards;

using CommandSender = util::Sender<SessionCommand>;
using CommandReceiver = util::Receiver<SessionCommand>;

class SessionActor {
 public:
  // Over an SSH connection whose PTY and shell are up; no reconnect until with_reconnect.
  SessionActor(std::string session_id, CommandReceiver commands, events::EventSender events,
               ssh::SshConnection connection);
  SessionActor(std::string session_id, CommandReceiver commands, events::EventSender events, SessionTransport transport);
  SessionActor(SessionActor&&) noexcept = default;
  SessionActor& operator=(SessionActor&&) noexcept = default;

  // Replaces the reconnect configuration.
  SessionActor with_reconnect(ReconnectConfig config) &&;

  // The task body: serves the session until it ends, then releases everything.
  static boost::asio::awaitable<void> run(SessionActor actor);

  boost::asio::awaitable<LoopExit> run_session_loop();
  // True when a new connection replaced the transport.
  boost::asio::awaitable<bool> try_reconnect();
  // The SSH connection, or kSshOnlyRequest for a local PTY.
  util::Expected<ssh::SshConnection*> ssh_mut();

  const std::string& session_id() const { return session_id_; }
  const events::EventSender& event_sender() const { return event_tx_; }
  // Stopping it closes the session at once, however much is queued; the command layer
  // keeps it beside the queue's sender.
  std::shared_ptr<portforward::StopSignal> close_signal() const { return close_requested_; }

 private:
  using Input = util::Selected<CommandReceiver, util::Receiver<OutputChunk>,
                                util::Receiver<portforward::ForwardedConnection>>;
  // The next command, output chunk or forwarded connection; output only while the
  // event bus has room for it.
  boost::asio::awaitable<Input> next_input();
  boost::asio::awaitable<std::optional<LoopExit>> handle_command(SessionCommand command);
  boost::asio::awaitable<std::optional<LoopExit>> handle_output(TransportOutput output);
  boost::asio::awaitable<std::optional<LoopExit>> write_terminal(std::vector<std::uint8_t> data);
  // Writes to the terminal's input, after any write still under way.
  boost::asio::awaitable<util::Expected<void>> write_input(std::vector<std::uint8_t> data);
  boost::asio::awaitable<void> forward_output_while_writing();

  // A file request or transfer served beside the loop. Its request (with its reply)
  // stays here, so the actor can still answer it when the session ends first.
  struct FileJob {
    SessionCommand command;
    // A teardown admitted past the waiting bound took its port out of the table then:
    // whether the server listened on [::1] too.
    std::optional<bool> taken_on_ipv6;
  };
  // Listings run in places of their own; everything else shares the other lane.
  enum FileLane : std::size_t { kListings, kOtherRequests, kFileLanes };
  static FileLane lane_of(const SessionCommand& command);
  std::size_t running_in(FileLane lane) const;
  std::size_t waiting_count() const;
  // A teardown at the waiting bound: its port refuses channels now, and the server's
  // listener is cancelled by a task outside the bound (one per forward at most).
  void teardown_past_bound(SessionCommand command);
  // Runs it now, or in order once one of the running ones ended.
  void start_file_request(SessionCommand command);
  void launch_file_job(std::shared_ptr<FileJob> job);
  boost::asio::awaitable<void> serve_file_job(std::shared_ptr<FileJob> job);
  void finish_file_job(const std::shared_ptr<FileJob>& job);
  void refuse_file_request(SessionCommand& command, const std::string& error);
  // The loop ended: the running requests end with the connection, now. A close answers
  // every one still waiting or running; otherwise the waiting ones are kept for after
  // a reconnect.
  boost::asio::awaitable<void> end_file_requests(bool closed);

  // Requests carried out on the SSH connection (tags 3 to 11) and handed-over
  // connections of local forwards.
  boost::asio::awaitable<void> upload_data(std::shared_ptr<FileJob> job);
  boost::asio::awaitable<void> upload_file(std::shared_ptr<FileJob> job);
  boost::asio::awaitable<void> create_forward(SessionCommand::CreateForward request);
  boost::asio::awaitable<void> download_file(std::shared_ptr<FileJob> job);
  boost::asio::awaitable<void> setup_remote_access(std::shared_ptr<FileJob> job);
  boost::asio::awaitable<void> teardown_remote_access(std::shared_ptr<FileJob> job);
  boost::asio::awaitable<void> list_directory(std::shared_ptr<FileJob> job);
  boost::asio::awaitable<void> read_remote_file(std::shared_ptr<FileJob> job);
  boost::asio::awaitable<void> write_remote_file(std::shared_ptr<FileJob> job);
  boost::asio::awaitable<void> accept_forwarded(portforward::ForwardedConnection connection);

  // Stops every local forward of the session (the actor ends).
  void stop_forwards();
  // The remote forwards ended with the old connection: tell the page.
  void end_remote_access_after_reconnect();

  // Answers every kept and queued request that has a reply with `error`.
  void fail_waiting(const std::string& error);
  boost::asio::awaitable<bool> reconnect_wait(std::chrono::steady_clock::time_point until);

  void publish_output(std::vector<std::uint8_t> data) const;
  void publish_status(events::CoreEvent::SessionStatus status) const;
  void publish_error(std::string error) const;

  std::string session_id_;
  CommandReceiver command_rx_;
  events::EventSender event_tx_;
  // Its own output, status and errors: in order, to its own bridge only, bounded.
  events::SessionLane lane_;
  util::Receiver<portforward::ForwardedConnection> forward_rx_;
  util::Sender<portforward::ForwardedConnection> forward_tx_;
  std::optional<SessionTransport> transport_;
  std::optional<ReconnectConfig> reconnect_config_;
  std::shared_ptr<portforward::StopSignal> close_requested_ = std::make_shared<portforward::StopSignal>();
  // Where new connections run (not the actor's strand: their I/O must not queue
  // behind the actor's work).
  std::optional<boost::asio::any_io_executor> io_executor_;
  // Commands taken during a reconnect, served first afterwards.
  std::deque<SessionCommand> kept_;
  // The actor's own strand, where file requests run.
  std::optional<boost::asio::any_io_executor> actor_executor_;
  std::vector<std::shared_ptr<FileJob>> file_running_;
  std::deque<SessionCommand> file_waiting_[kFileLanes];
  bool file_stopping_ = false;
  // A token each time a file request ended.
  util::Sender<char> file_done_tx_;
  util::Receiver<char> file_done_rx_;
  bool commands_closed_ = false;
  // The stop signal of each local forward this actor bound, by forward id.
  std::map<std::string, std::shared_ptr<portforward::StopSignal>> forward_stops_;
  // Remote ports forwarded on the current connection, and the task taking their channels.
  std::shared_ptr<ReverseForwards> reverse_forwards_;
  // Held by each terminal write, and by each remote-access set-up or teardown.
  std::shared_ptr<util::AsyncMutex> terminal_writes_ = std::make_shared<util::AsyncMutex>();
  std::shared_ptr<util::AsyncMutex> access_turn_ = std::make_shared<util::AsyncMutex>();
};

// Starts the actor's task, detached, on a strand of `ex`.
void spawn_session_actor(boost::asio::any_io_executor ex, SessionActor actor);

}  // namespace quorvel::core::session

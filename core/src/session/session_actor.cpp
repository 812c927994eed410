/*
 * Serves one terminal session as a coroutine: run() repeats the serving loop, the winding down of
 * file requests and, after a lost transport, the reconnect, until one of them ends the session.
 * Each loop pass takes a kept command first, otherwise one value from next_input(), and a handler
 * returns a LoopExit when the loop has to stop. File requests leave the loop through
 * start_file_request(), run as detached tasks on the same object and come back through
 * finish_file_job(), which starts waiting ones. Loop and tasks share the actor's members and
 * depend on running on one strand; the tasks hold a plain this, so run() waits for them after
 * every loop exit.
 */
#include "session/session_actor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "session/remote_access.hpp"
#include "util/async_mutex.hpp"
#include "util/detached.hpp"
#include "util/log.hpp"
#include "util/peer_limits.hpp"
#include "util/select.hpp"
#include "util/timeout.hpp"

namespace quorvel::core::session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

auto& actor_logger() { return util::log::Logger::get("quorvel_core::session::actor"); }

// Commands kept during one reconnect; beyond this the queue's senders wait.
constexpr std::size_t kMaxKept = 1024;

using ConnectResult = util::Expected<SessionTransport>;

// Takes its arguments by value because it runs detached and may outlive the try_reconnect() call
// that started it. If the connector throws, nothing is sent, and try_reconnect() turns the empty
// receive into an error of its own.
asio::awaitable<void> connect_attempt(TransportConnector connect, ssh::ConnectPlan plan, ssh::ConnectOptions options,
                                      util::Sender<ConnectResult> tx) {
  auto attempt = connect(std::move(plan), std::move(options));
  auto result = co_await std::move(attempt);
  // Nobody waits any more (Close during the attempt): the connection is dropped.
  (void)tx.try_send(std::move(result));
}

// The requires test compiles the send out for request types without a reply member, so callers can
// visit any command with it; for those types the error goes nowhere.
template <class Request>
void answer(Request& request, const std::string& error) {
  if constexpr (requires { request.reply; }) (void)request.reply.send(util::unexpected(error));
}

bool is_access_request(const SessionCommand& c) {
  return c.tag() == SessionCommand::SetupRemoteAccess::tag || c.tag() == SessionCommand::TeardownRemoteAccess::tag;
}

// What a request refused at the waiting bound, or whose task failed, is told: remote
// access has texts of its own, since it is no file operation.
std::string too_many_text(const SessionCommand& c) {
  if (is_access_request(c)) return fmt::format("원격 접근 요청이 너무 많습니다 (대기 최대 {}개)", peer::kWaitingFileRequests);
  return fmt::format("원격 파일 작업이 너무 많습니다 (대기 최대 {}개)", peer::kWaitingFileRequests);
}
std::string failed_text(const SessionCommand& c) {
  if (c.tag() == SessionCommand::SetupRemoteAccess::tag) return "원격 접근 설정 실패";
  if (c.tag() == SessionCommand::TeardownRemoteAccess::tag) return "원격 접근 해제 실패";
  return "원격 파일 작업 실패";
}

}  // namespace

SessionActor::SessionActor(std::string session_id, CommandReceiver commands, events::EventSender events,
                           ssh::SshConnection connection)
    : SessionActor(std::move(session_id), std::move(commands), std::move(events),
                   SessionTransport::ssh(std::move(connection))) {}

// lane_ is built from the members event_tx_ and session_id_, not from the parameters, which are
// already moved from. This relies on both being declared before lane_ in the class.
SessionActor::SessionActor(std::string session_id, CommandReceiver commands, events::EventSender events,
                           SessionTransport transport)
    : session_id_(std::move(session_id)),
      command_rx_(std::move(commands)),
      event_tx_(std::move(events)),
      lane_(event_tx_.lane(session_id_)),
      transport_(std::move(transport)) {
  // Stays unset for a transport without an SSH connection; try_reconnect() then runs its attempts
  // on the actor's own executor.
  if (auto* c = transport_->ssh_connection()) io_executor_ = c->get_executor();
  auto [tx, rx] = util::make_channel<portforward::ForwardedConnection>(asio::system_executor(), kForwardQueueCapacity);
  forward_tx_ = std::move(tx);
  forward_rx_ = std::move(rx);
  // finish_file_job() drops a token when this channel is full. That loses no wake-up: a full
  // channel still holds tokens, and end_file_requests() looks at file_running_ after each one, not
  // at how many came.
  auto [done_tx, done_rx] = util::make_channel<char>(asio::system_executor(), peer::kRunningFileRequests);
  file_done_tx_ = std::move(done_tx);
  file_done_rx_ = std::move(done_rx);
}

// Callable on an rvalue only, since the whole actor is moved into the result and the object it was
// called on is spent.
SessionActor SessionActor::with_reconnect(ReconnectConfig config) && {
  reconnect_config_ = std::move(config);
  return std::move(*this);
}

void SessionActor::publish_output(std::vector<std::uint8_t> data) const {
  lane_.send(events::CoreEvent::SessionOutput{session_id_, std::move(data)});
}

void SessionActor::publish_status(events::CoreEvent::SessionStatus status) const {
  lane_.send(std::move(status));
}

void SessionActor::publish_error(std::string error) const {
  lane_.send(events::CoreEvent::SessionError{session_id_, std::move(error)});
}

// The pointer is borrowed from transport_. A successful reconnect replaces that object, so the
// pointer must not be kept across one.
util::Expected<ssh::SshConnection*> SessionActor::ssh_mut() {
  if (auto* c = transport_ ? transport_->ssh_connection() : nullptr) return c;
  return util::unexpected(std::string(kSshOnlyRequest));
}

asio::awaitable<void> SessionActor::run(SessionActor actor) {
  // Has to be set before the loop handles its first command, because launch_file_job()
  // dereferences it without a test.
  actor.actor_executor_ = co_await asio::this_coro::executor;
  for (;;) {
    const LoopExit exit = co_await actor.run_session_loop();
    // Comes before any close or reconnect, since running file tasks still use the transport that
    // those steps end or replace. Only Closed answers the waiting requests here; after
    // ProcessExited they move to kept_ and are answered by fail_waiting() at the end.
    auto ending = actor.end_file_requests(exit.kind == LoopExit::Kind::Closed);
    co_await std::move(ending);
    if (exit.kind == LoopExit::Kind::ProcessExited) {
      actor.publish_status(events::CoreEvent::SessionStatus::exited(actor.session_id_, exit.exit_code));
      break;
    }
    if (exit.kind == LoopExit::Kind::Closed) {
      co_await actor.transport_->close();
      actor.publish_status({actor.session_id_, events::SessionState::Closed});
      break;
    }
    // Without a reconnect configuration a lost transport ends the session directly. A false result
    // covers both a close by the user and the last failed attempt, so both are reported as
    // Disconnected.
    if (actor.reconnect_config_ && co_await actor.try_reconnect()) continue;
    actor.publish_status({actor.session_id_, events::SessionState::Disconnected});
    break;
  }
  actor.stop_forwards();
  // Requests still queued can no longer be served.
  actor.command_rx_.close();
  // A failed try_reconnect() has already drained the queue once; this pass catches what was queued
  // since. The receiver is closed first so that no sender can add a request behind the drain.
  actor.fail_waiting(std::string(kSessionEnded));
}

// Keeps its state in members, so run() can call it again after a reconnect and it carries on with
// kept_ and the new transport.
asio::awaitable<LoopExit> SessionActor::run_session_loop() {
  for (;;) {
    // A close asked for ahead of the queue: whatever is still queued is dropped.
    if (close_requested_->stopped()) {
      actor_logger().info("Session actor closing", {{"session_id", session_id_}});
      co_return LoopExit{LoopExit::Kind::Closed};
    }
    // Requests kept during a reconnect arrived before anything still queued.
    if (!kept_.empty()) {
      SessionCommand c = std::move(kept_.front());
      kept_.pop_front();
      if (auto exit = co_await handle_command(std::move(c))) co_return *exit;
      continue;
    }
    auto picked = co_await next_input();
    std::optional<LoopExit> exit;
    switch (picked.index()) {
      case 0: {
        auto& c = std::get<0>(picked);
        // An empty value means the command queue has ended, which counts as a close. The signal is
        // tested again because it may have stopped while next_input() was suspended.
        if (!c || close_requested_->stopped()) {
          actor_logger().info("Session actor closing", {{"session_id", session_id_}});
          co_return LoopExit{LoopExit::Kind::Closed};
        }
        exit = co_await handle_command(std::move(*c));
        break;
      }
      case 1: {
        auto& chunk = std::get<1>(picked);
        if (chunk) {
          publish_output(std::move(*chunk));
        } else {
          // An empty chunk only says that the output channel ended. The reason is fetched
          // separately, and handle_output() decides from it whether the session exited or lost its
          // transport.
          auto ended = co_await transport_->output_ended();
          exit = co_await handle_output(std::move(ended));
        }
        break;
      }
      case 2: {
        auto& conn = std::get<2>(picked);
        if (conn) co_await accept_forwarded(std::move(*conn));
        break;
      }
    }
    if (exit) co_return *exit;
  }
}

// Waits on all three queues while the lane has room. Otherwise it waits on commands and forwarded
// connections against the lane's room, and starts over once there is room, so has_room() is tested
// afresh before output is taken.
asio::awaitable<SessionActor::Input> SessionActor::next_input() {
  for (;;) {
    if (lane_.has_room()) {
      auto any = util::select(command_rx_, transport_->output(), forward_rx_);
      co_return co_await std::move(any);
    }
    // The page side is behind: the output stays queued (the transport's reader then
    // stops, and the shell with it) while commands are still served. Room and a command
    // may come in the same turn: whatever the select took off its channel is served,
    // even when the room was made first (`||` would drop it).
    util::Receiver<OutputChunk>* paused = nullptr;
    // The deferred spawns start nothing yet; the parallel group starts both when awaited. With
    // wait_for_one the first to finish cancels the other, and the await returns only when both
    // have completed, so both results can be examined.
    auto ex = co_await asio::this_coro::executor;
    auto serving = util::select(command_rx_, paused, forward_rx_);
    auto serve = asio::co_spawn(ex, std::move(serving), asio::deferred);
    auto room_made = asio::co_spawn(ex, lane_.wait_room(), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(serve), std::move(room_made));
    auto [order, serve_error, picked, room_error] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A null serve_error means the select delivered a value, whichever side finished first. If
    // room came first (order[0] is 1) and the select was cancelled empty-handed, serve_error is
    // set, neither this line nor the next applies, and the loop goes round again.
    if (!serve_error) co_return std::move(picked);
    // Only when the select finished first is its error a real one; finishing second, it is merely
    // the cancellation caused by the room.
    if (order[0] == 0) std::rethrow_exception(serve_error);
    if (room_error) std::rethrow_exception(room_error);
  }
}

// Data keeps the loop going, Exited ends the session with its code, and an error or a plain end of
// the channel gives TransportLost, the one kind that makes run() try a reconnect.
asio::awaitable<std::optional<LoopExit>> SessionActor::handle_output(TransportOutput output) {
  auto& log = actor_logger();
  if (auto* d = std::get_if<TransportOutput::Data>(&output.value)) {
    publish_output(std::move(d->bytes));
    co_return std::nullopt;
  }
  if (auto* e = std::get_if<TransportOutput::Exited>(&output.value)) {
    log.info("Transport process exited", {{"session_id", session_id_}, {"exit_code", e->code}});
    co_return LoopExit{LoopExit::Kind::ProcessExited, e->code};
  }
  if (auto* e = std::get_if<TransportOutput::Error>(&output.value)) {
    log.error(fmt::format("Transport error: {}", e->text), {{"session_id", session_id_}});
    publish_error(e->text);
    co_return LoopExit{LoopExit::Kind::TransportLost};
  }
  log.info("Transport channel closed", {{"session_id", session_id_}});
  co_return LoopExit{LoopExit::Kind::TransportLost};
}

// An empty result means keep serving; a LoopExit stops the loop. File requests are only handed to
// start_file_request(), while writes, resizes and new forwards are awaited here and hold up the
// next input until they finish.
asio::awaitable<std::optional<LoopExit>> SessionActor::handle_command(SessionCommand command) {
  switch (command.tag()) {
    case SessionCommand::Write::tag: {
      auto& w = std::get<SessionCommand::Write>(command.value);
      co_return co_await write_terminal(std::move(w.data));
    }
    case SessionCommand::Resize::tag: {
      auto& r = std::get<SessionCommand::Resize>(command.value);
      // A reconnect restores the size the page set last.
      if (reconnect_config_) {
        reconnect_config_->plan.cols = r.cols;
        reconnect_config_->plan.rows = r.rows;
      }
      // A failed resize is logged and nothing more. A transport that is really gone shows itself
      // through its output or the next write.
      auto resized = co_await transport_->resize(r.cols, r.rows);
      if (!resized) {
        actor_logger().error(fmt::format("SSH resize error: {}", resized.error()), {{"session_id", session_id_}});
      }
      co_return std::nullopt;
    }
    case SessionCommand::Close::tag:
      actor_logger().info("Session actor closing", {{"session_id", session_id_}});
      co_return LoopExit{LoopExit::Kind::Closed};
    case SessionCommand::UploadData::tag:
    case SessionCommand::UploadFile::tag:
    case SessionCommand::DownloadFile::tag:
    case SessionCommand::ListDirectory::tag:
    case SessionCommand::ReadRemoteFile::tag:
    case SessionCommand::WriteRemoteFile::tag:
    case SessionCommand::SetupRemoteAccess::tag:
    case SessionCommand::TeardownRemoteAccess::tag:
      start_file_request(std::move(command));
      break;
    case SessionCommand::CreateForward::tag:
      co_await create_forward(std::get<SessionCommand::CreateForward>(std::move(command.value)));
      break;
  }
  co_return std::nullopt;
}

// Each kind of request hears of its failure by its own route: transfers through an event carrying
// their transfer id, a teardown through the log, the rest through their reply. A new file command
// without a reply needs a branch here, or its refusal is silent.
void SessionActor::refuse_file_request(SessionCommand& command, const std::string& error) {
  if (auto* u = std::get_if<SessionCommand::UploadData>(&command.value)) {
    event_tx_.send(events::CoreEvent::TransferFailed{u->transfer_id, session_id_, error});
  } else if (auto* f = std::get_if<SessionCommand::UploadFile>(&command.value)) {
    event_tx_.send(events::CoreEvent::TransferFailed{f->transfer_id, session_id_, error});
  } else if (auto* d = std::get_if<SessionCommand::DownloadFile>(&command.value)) {
    event_tx_.send(events::CoreEvent::DownloadFailed{d->transfer_id, session_id_, error});
  } else if (auto* t = std::get_if<SessionCommand::TeardownRemoteAccess>(&command.value)) {
    // No reply to carry it: the log says so, and the port refuses channels from now on.
    if (reverse_forwards_) reverse_forwards_->remove(t->remote_port);
    actor_logger().warn(error, {{"session_id", session_id_}, {"remote_port", t->remote_port}});
  } else {
    std::visit([&error](auto& request) { answer(request, error); }, command.value);
  }
}

SessionActor::FileLane SessionActor::lane_of(const SessionCommand& command) {
  return command.tag() == SessionCommand::ListDirectory::tag ? kListings : kOtherRequests;
}

// Counts by the command stored in each job, so a job's command must keep its variant alternative
// until finish_file_job() removes it. Teardowns started past the bound count too, so the result
// can exceed the limit.
std::size_t SessionActor::running_in(FileLane lane) const {
  return static_cast<std::size_t>(
      std::count_if(file_running_.begin(), file_running_.end(), [lane](const auto& j) { return lane_of(j->command) == lane; }));
}

// Both lanes share one waiting bound: 5 listings and 7 other requests count as 12, and a long
// queue in one lane can get a request of the other refused.
std::size_t SessionActor::waiting_count() const {
  return file_waiting_[kListings].size() + file_waiting_[kOtherRequests].size();
}

void SessionActor::start_file_request(SessionCommand command) {
  const FileLane lane = lane_of(command);
  // A free place is not enough: the lane's queue must be empty too, or a new request would
  // overtake those already waiting.
  if (running_in(lane) < peer::kRunningFileRequests && file_waiting_[lane].empty()) {
    launch_file_job(std::make_shared<FileJob>(FileJob{std::move(command), std::nullopt}));
    return;
  }
  if (waiting_count() >= peer::kWaitingFileRequests) {
    if (command.tag() == SessionCommand::TeardownRemoteAccess::tag) {
      teardown_past_bound(std::move(command));
    } else {
      refuse_file_request(command, too_many_text(command));
    }
    return;
  }
  file_waiting_[lane].push_back(std::move(command));
}

// Runs outside the running limit, so it must not be open to repetition: a port that is not in the
// table launches no task.
void SessionActor::teardown_past_bound(SessionCommand command) {
  const uint16_t port = std::get<SessionCommand::TeardownRemoteAccess>(command.value).remote_port;
  if (!reverse_forwards_ || !reverse_forwards_->lookup(port)) {
    actor_logger().warn(too_many_text(command) + ": 해제할 포워딩이 없습니다",
                        {{"session_id", session_id_}, {"remote_port", port}});
    return;
  }
  // Out of the table now, so a second teardown of the port finds nothing: at most one
  // such task per forward.
  const bool on_ipv6 = reverse_forwards_->remove(port);
  actor_logger().warn(too_many_text(command) + ": 포워딩은 따로 해제합니다",
                      {{"session_id", session_id_}, {"remote_port", port}});
  // The answer about IPv6 travels in the job because the table entry it came from is already gone
  // when the task runs.
  launch_file_job(std::make_shared<FileJob>(FileJob{std::move(command), on_ipv6}));
}

void SessionActor::launch_file_job(std::shared_ptr<FileJob> job) {
  // Entered before the task is spawned, so running_in() counts it at once. The loop in
  // finish_file_job() relies on this to stop at the limit even though the new tasks may not have
  // run yet.
  file_running_.push_back(job);
  // A request that threw is answered (or reported) all the same, and makes room.
  auto failed = [this, job] {
    // This path replaces the end of serve_file_job(), which a throw skips. Without
    // finish_file_job() here the place would stay taken and end_file_requests() would wait for it
    // forever.
    refuse_file_request(job->command, failed_text(job->command));
    finish_file_job(job);
  };
  util::spawn_detached(*actor_executor_, serve_file_job(job), "session file request", std::move(failed));
}

asio::awaitable<void> SessionActor::serve_file_job(std::shared_ptr<FileJob> job) {
  switch (job->command.tag()) {
    case SessionCommand::UploadData::tag:
      co_await upload_data(job);
      break;
    case SessionCommand::UploadFile::tag:
      co_await upload_file(job);
      break;
    case SessionCommand::DownloadFile::tag:
      co_await download_file(job);
      break;
    case SessionCommand::ListDirectory::tag:
      co_await list_directory(job);
      break;
    case SessionCommand::ReadRemoteFile::tag:
      co_await read_remote_file(job);
      break;
    case SessionCommand::WriteRemoteFile::tag:
      co_await write_remote_file(job);
      break;
    case SessionCommand::SetupRemoteAccess::tag:
    case SessionCommand::TeardownRemoteAccess::tag: {
      // One at a time, in the order asked: a teardown never overtakes its set-up.
      auto waiting = access_turn_->lock();
      // The turn is held until this block is left, so it covers the whole set-up or teardown. A
      // job waiting for it already occupies a running place in its lane.
      auto turn = co_await std::move(waiting);
      if (job->command.tag() == SessionCommand::SetupRemoteAccess::tag) {
        co_await setup_remote_access(job);
      } else {
        co_await teardown_remote_access(job);
      }
      break;
    }
  }
  finish_file_job(job);
}

void SessionActor::finish_file_job(const std::shared_ptr<FileJob>& job) {
  // Removed first, so that both the woken end_file_requests() and the counts below see the place
  // as free.
  std::erase(file_running_, job);
  (void)file_done_tx_.try_send(0);
  for (const FileLane lane : {kListings, kOtherRequests}) {
    auto& waiting = file_waiting_[lane];
    // Suppose the limit is 2 and 3 are running because of a teardown past the bound: the first to
    // end leaves 2 and starts nothing, the next leaves 1 and starts one. While file_stopping_ is
    // set nothing is launched, or tasks would start on a connection being closed.
    while (!file_stopping_ && !waiting.empty() && running_in(lane) < peer::kRunningFileRequests) {
      SessionCommand next = std::move(waiting.front());
      waiting.pop_front();
      launch_file_job(std::make_shared<FileJob>(FileJob{std::move(next), std::nullopt}));
    }
  }
}

asio::awaitable<void> SessionActor::end_file_requests(bool closed) {
  // With nothing running or waiting, the connection is left untouched.
  if (file_running_.empty() && waiting_count() == 0) co_return;
  // Set before the first suspension below; from then on a finishing task can no longer pull in a
  // waiting one.
  file_stopping_ = true;
  const std::string ended(kSessionEnded);
  // When not closed, each lane is pushed to the front of kept_ from its back, which preserves its
  // order. Listings A, B, other requests C, D and an earlier kept E give C, D, A, B, E, since the
  // second lane lands ahead of the first.
  for (auto& waiting : file_waiting_) {
    if (closed) {
      for (auto& c : waiting) refuse_file_request(c, ended);
    } else {
      // Served after a reconnect, before anything that came meanwhile.
      for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) kept_.push_front(std::move(*it));
    }
    waiting.clear();
  }
  if (closed) {
    // Transfers report their own failure as their channels end.
    for (auto& job : file_running_) {
      std::visit([&ended](auto& request) { answer(request, ended); }, job->command.value);
    }
  }
  if (!file_running_.empty()) {
    // Every channel of the connection ends with it, at once; the requests then unwind.
    if (auto* c = transport_ ? transport_->ssh_connection() : nullptr) co_await c->close();
    // The channel may still hold tokens from requests that ended during normal service, so a token
    // only prompts another look at file_running_.
    while (!file_running_.empty()) {
      auto token = file_done_rx_.recv();
      (void)co_await std::move(token);
    }
  }
  // Cleared again because the actor may go on after a reconnect, when finishing tasks must start
  // waiting ones as before.
  file_stopping_ = false;
}

// Runs until the output ends or write_terminal() cancels it. Room is awaited before a chunk is
// taken, and nothing suspends between taking a chunk and publishing it, so the lane's bound is
// respected during a long paste too.
asio::awaitable<void> SessionActor::forward_output_while_writing() {
  for (;;) {
    auto room_made = lane_.wait_room();
    co_await std::move(room_made);
    auto chunk = co_await transport_->output().recv();
    if (!chunk) co_return;  // ended: the next pass of the loop reports why
    publish_output(std::move(*chunk));
  }
}

asio::awaitable<util::Expected<void>> SessionActor::write_input(std::vector<std::uint8_t> data) {
  // The terminal's channel takes one write at a time; a remote-access set-up types too.
  auto waiting = terminal_writes_->lock();
  // The turn lives in this frame until the write has completed, so bytes of two writers do not
  // mix.
  auto turn = co_await std::move(waiting);
  auto writing = transport_->write(std::move(data));
  co_return co_await std::move(writing);
}

asio::awaitable<std::optional<LoopExit>> SessionActor::write_terminal(std::vector<std::uint8_t> data) {
  using namespace asio::experimental::awaitable_operators;
  auto write = write_input(std::move(data));
  auto forward = forward_output_while_writing();
  // A program that reads no input holds the write for good: a close must not wait for it.
  auto closing = portforward::wait_stopped(close_requested_);
  // The first of the three to succeed cancels the others, and the index of the outcome follows the
  // operand order: 0 the write, 1 the end of the output, 2 the close signal.
  auto racing = std::move(write) || std::move(forward) || std::move(closing);
  auto outcome = co_await std::move(racing);
  // The output ended first: the input has nowhere to go; the loop ends the session.
  if (outcome.index() == 1) co_return std::nullopt;
  if (outcome.index() == 2) {
    actor_logger().info("Session actor closing", {{"session_id", session_id_}});
    co_return LoopExit{LoopExit::Kind::Closed};
  }
  // Only a finished write gets here. Its error is published and ends the loop as a lost transport,
  // which may lead to a reconnect; the data of the failed write is not sent again.
  auto& written = std::get<0>(outcome);
  if (written) co_return std::nullopt;
  actor_logger().error(fmt::format("Transport write error: {}", written.error()), {{"session_id", session_id_}});
  publish_error(written.error());
  co_return LoopExit{LoopExit::Kind::TransportLost};
}

// Kept commands are answered before queued ones, as they arrived earlier. Commands without a
// reply, such as terminal input, are discarded. The queue itself stays open, so run() calls this
// again after closing it.
void SessionActor::fail_waiting(const std::string& error) {
  for (auto& c : kept_) std::visit([&error](auto& request) { answer(request, error); }, c.value);
  kept_.clear();
  for (;;) {
    auto c = command_rx_.try_recv();
    if (!c) break;
    std::visit([&error](auto& request) { answer(request, error); }, c->value);
  }
}

// Takes commands until `until`; false when a Close was taken.
asio::awaitable<bool> SessionActor::reconnect_wait(Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  // The deadline is absolute, so commands do not prolong the wait: with a delay of 1 s and a
  // command taken after 0.4 s, the next pass waits 0.6 s.
  for (;;) {
    const auto now = Clock::now();
    if (close_requested_->stopped()) co_return false;
    if (now >= until) co_return true;
    // An ended queue would return at once and make this loop spin, and a full kept_ has no room
    // for more. In both cases the rest of the delay is slept through, with only the close signal
    // able to cut it short; index 0 means the sleep ran out.
    if (commands_closed_ || kept_.size() >= kMaxKept) {
      auto waiting = util::sleep_for(until - now);
      auto closing = portforward::wait_stopped(close_requested_);
      auto either = std::move(waiting) || std::move(closing);
      auto woke = co_await std::move(either);
      co_return woke.index() == 0;
    }
    // The result is nested: an empty outer value means the time ran out, an empty inner one that
    // the command queue ended.
    auto next = co_await util::with_timeout(until - now, command_rx_.recv());
    if (!next) co_return true;
    if (!*next) {
      commands_closed_ = true;
      continue;
    }
    if ((*next)->tag() == SessionCommand::Close::tag) co_return false;
    kept_.push_back(std::move(**next));
  }
}

// Needs reconnect_config_ to be set, which run() tests before the call. On true, transport_ is the
// new connection and kept_ holds what arrived meanwhile; on false, the requests held so far have
// been answered.
asio::awaitable<bool> SessionActor::try_reconnect() {
  auto& log = actor_logger();
  auto& cfg = *reconnect_config_;
  const uint32_t max = cfg.max_attempts;
  auto delay = cfg.first_delay;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (io_executor_) ex = *io_executor_;
  std::string last_error;
  auto closed_by_user = [&]() {
    log.info("재연결 중 사용자 종료 요청", {{"session_id", session_id_}});
    fail_waiting("재연결 중 사용자 종료 요청");
  };
  for (uint32_t attempt = 1; attempt <= max; ++attempt) {
    publish_status(events::CoreEvent::SessionStatus::reconnecting(session_id_, attempt, max));
    const double delay_s = std::chrono::duration<double>(delay).count();
    log.info("재연결 시도", {{"session_id", session_id_}, {"attempt", attempt}, {"delay", delay_s}});
    // The delay precedes every attempt, the first included, and the page has already been told the
    // attempt's number by then.
    const auto until = Clock::now() + delay;
    if (!co_await reconnect_wait(until)) {
      closed_by_user();
      co_return false;
    }

    ssh::ConnectOptions options = cfg.connect_options;
    options.refuse_unknown_host_key = true;
    // One slot is enough, as an attempt sends a single result; its try_send() then finds room even
    // if this coroutine is busy with a command.
    auto [tx, rx] = util::make_channel<ConnectResult>(ex, 1);
    TransportConnector connect = cfg.connect ? cfg.connect : TransportConnector(connect_ssh_transport);
    // The plan is copied for each attempt because later ones need it again. It holds the last size
    // that handle_command() saw; a resize arriving during the reconnect waits in kept_ and is
    // applied to the new transport afterwards.
    util::spawn_detached(ex, connect_attempt(std::move(connect), cfg.plan, std::move(options), std::move(tx)),
                         "SSH reconnect attempt");
    std::optional<ConnectResult> result;
    while (!result) {
      // A null receiver takes no part in the select. This keeps an ended queue from completing it
      // over and over, and leaves further commands in the queue once kMaxKept are held.
      util::Receiver<SessionCommand>* commands =
          commands_closed_ || kept_.size() >= kMaxKept ? nullptr : &command_rx_;
      auto picked = co_await util::select(commands, rx);
      if (picked.index() == 1) {
        auto& r = std::get<1>(picked);
        if (r) {
          result.emplace(std::move(*r));
        } else {
          result.emplace(util::unexpected(ssh::SshError::protocol("connect task ended").display()));
        }
        continue;
      }
      auto& c = std::get<0>(picked);
      if (!c) {
        commands_closed_ = true;
      } else if (c->tag() == SessionCommand::Close::tag || close_requested_->stopped()) {
        // Returning destroys rx while the attempt may still be running; its late result then has
        // no taker and the new connection goes with it.
        closed_by_user();
        co_return false;
      } else {
        kept_.push_back(std::move(*c));
      }
    }

    if (*result) {
      // The old transport goes without a close request.
      transport_.emplace(std::move(**result));
      log.info("재연결 성공", {{"session_id", session_id_}});
      // Comes after the new transport is in place and before Running is published, so the page
      // hears that its remote access ended before it sees the session as running. The notice
      // follows as ordinary output.
      end_remote_access_after_reconnect();
      publish_status({session_id_, events::SessionState::Running});
      publish_output(std::vector<std::uint8_t>(kReconnectNotice.begin(), kReconnectNotice.end()));
      co_return true;
    }
    const std::string text = result->error();
    log.warn(fmt::format("재연결 실패: {}", text), {{"session_id", session_id_}, {"attempt", attempt}});
    last_error = fmt::format("재연결 실패 ({}/{}): {}", attempt, max, text);
    publish_error(last_error);
    // With the defaults the five waits are 1, 2, 4, 8 and 16 s, 31 s in all; a sixth would be 30
    // s, since doubling 16 gives 32 and the cap applies.
    delay = std::min(delay * 2, cfg.max_delay);
  }
  log.error("재연결 최대 시도 횟수 초과", {{"session_id", session_id_}});
  // last_error is empty only if max_attempts is 0 and no attempt was made; then the general text
  // is the answer.
  fail_waiting(last_error.empty() ? std::string("재연결 최대 시도 횟수 초과") : last_error);
  co_return false;
}

void spawn_session_actor(asio::any_io_executor ex, SessionActor actor) {
  // The actor's loop and its file tasks run on this strand, because run() reads its executor from
  // the coroutine and spawns the tasks there.
  auto strand = asio::make_strand(ex);
  // An actor that threw is gone with its transport and requests: the page is told the
  // session ended, as for a lost connection.
  auto ended = [id = actor.session_id(), lane = actor.event_sender().lane(actor.session_id())] {
    lane.send(events::CoreEvent::SessionStatus{id, events::SessionState::Disconnected});
  };
  // The handler above copied the id and lane before the actor is moved here, as it must report
  // after the actor is gone. A run that ends normally has published its final status itself.
  util::spawn_detached(strand, SessionActor::run(std::move(actor)), "session actor", std::move(ended));
}

}  // namespace quorvel::core::session

/*
 * Connects over SSH, runs a session actor on that connection and turns the events it publishes
 * into a trace that a test can wait on and compare. start_ssh_actor gives the receiving end of the
 * command channel to the actor and returns the sending end, which the test passes to send and
 * type. SessionRecorder subscribes when it is built, but moves events into its trace only while
 * one of its until coroutines is awaited, so its getters show what the waits have read so far.
 * Build the recorder before starting the actor, so that the subscription precedes the first event.
 */
#pragma once
// Drives a real session actor in a test: its command queue, and a recorder of the
// events it publishes on a real event bus.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "events/event_bus.hpp"
#include "session/session_actor.hpp"
#include "ssh/connect_mode.hpp"
#include "util/channel.hpp"
#include "util/timeout.hpp"

namespace quorvel::test {

struct RecordedEvent {
  enum class Kind { Output, Status, Error, Other };
  Kind kind;
  std::string text;  // output bytes, an error text, or "<event>:<error>"; empty for a status
  core::events::CoreEvent::SessionStatus status{};  // Status only, without its session id
  // Compares kind, text and the whole status, counters included. Two statuses are therefore equal
  // only if their session ids agree, which is why take() empties the id and the builders below
  // leave it empty.
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

// Trace entries as the tests expect them.
inline RecordedEvent status_event(core::events::SessionState state) {
  return {RecordedEvent::Kind::Status, {}, {{}, state}};
}
inline RecordedEvent exited(std::int32_t code) {
  return {RecordedEvent::Kind::Status, {}, core::events::CoreEvent::SessionStatus::exited({}, code)};
}
inline RecordedEvent reconnecting(std::uint32_t attempt, std::uint32_t max) {
  return {RecordedEvent::Kind::Status, {}, core::events::CoreEvent::SessionStatus::reconnecting({}, attempt, max)};
}
inline RecordedEvent error_event(std::string text) { return {RecordedEvent::Kind::Error, std::move(text)}; }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RecordedEvent. A failed comparison then prints short entries such as S:Reconnecting(1/5),
// S:Exited(3) or E:<text>.
inline void PrintTo(const RecordedEvent& e, std::ostream* os) {
  using core::events::SessionState;
  switch (e.kind) {
    case RecordedEvent::Kind::Status: {
      const auto& s = e.status;
      // Indexed by the numeric value of SessionState, so the order must match the enum's
      // declaration, and a new state needs an entry here or the lookup runs past the array.
      const char* names[] = {"Running", "Reconnecting", "Disconnected", "Closed", "Exited"};
      *os << "S:" << names[static_cast<int>(s.state)];
      if (s.state == SessionState::Exited) *os << "(" << s.exit_code << ")";
      if (s.state == SessionState::Reconnecting) *os << "(" << s.attempt << "/" << s.max_attempts << ")";
      return;
    }
    case RecordedEvent::Kind::Error: *os << "E:" << e.text; return;
    case RecordedEvent::Kind::Output: *os << "O:" << e.text; return;
    case RecordedEvent::Kind::Other: *os << e.text; return;
  }
}

// Everything one session published, in order.
class SessionRecorder {
 public:
  // rx_ is declared before session_id_, so the subscription reads the string before it is moved
  // away; swapping the members would subscribe with a moved-from id.
  SessionRecorder(const core::events::EventBus& bus, std::string session_id)
      : rx_(bus.subscribe_session(session_id)), session_id_(std::move(session_id)) {}

  // Reads events until `done()` holds (true) or `limit` passed (false).
  boost::asio::awaitable<bool> until(std::function<bool()> done,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    // One deadline covers the whole call. Steady traffic does not extend it, because a read gets
    // no more than the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is asked before reading, so a wait for something already in the trace returns
    // at once.
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return false;
      auto r = co_await core::util::with_timeout(deadline - now, rx_.recv());
      // No item came back, for instance because the time ran out; the condition decides the result
      // one last time.
      if (!r) co_return done();
      take(*r);
    }
    co_return true;
  }
  boost::asio::awaitable<bool> until_output(std::string needle,
                                            std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Searches the accumulated output, so the needle may be spread over several output events, and
    // text from before the call counts too.
    std::function<bool()> done = [this, needle] { return output_.find(needle) != std::string::npos; };
    co_return co_await until(std::move(done), limit);
  }
  boost::asio::awaitable<bool> until_status(RecordedEvent status,
                                            std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::function<bool()> done = [this, status] {
      for (const auto& e : events_) {
        if (e == status) return true;
      }
      return false;
    };
    co_return co_await until(std::move(done), limit);
  }
  // Until one of the three final statuses.
  boost::asio::awaitable<bool> until_end(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::function<bool()> done = [this] { return final_count() > 0; };
    co_return co_await until(std::move(done), limit);
  }

  const std::string& output() const { return output_; }
  const std::vector<RecordedEvent>& events() const { return events_; }
  bool lagged() const { return lagged_; }
  // Status and error events in order.
  std::vector<RecordedEvent> statuses() const {
    // Output is left out because the way its bytes are split into events can vary from run to run,
    // while these entries can be compared as a whole.
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (e.kind == RecordedEvent::Kind::Status || e.kind == RecordedEvent::Kind::Error) out.push_back(e);
    }
    return out;
  }
  bool has(RecordedEvent::Kind kind, const std::string& text) const {
    for (const auto& e : events_) {
      if (e.kind == kind && e.text == text) return true;
    }
    return false;
  }
  int final_count() const {
    int n = 0;
    for (const auto& e : events_) {
      if (e.kind == RecordedEvent::Kind::Status && e.status.is_final()) ++n;
    }
    return n;
  }
  // The last status event; Kind::Other when there was none.
  RecordedEvent last_status() const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->kind == RecordedEvent::Kind::Status) return *it;
    }
    return {RecordedEvent::Kind::Other, {}};
  }
  // The kind of the very last event.
  const RecordedEvent* last() const { return events_.empty() ? nullptr : &events_.back(); }

 private:
  // Adds one received item to the trace. A Lagged item just sets the flag, events without a
  // session id or with another one are skipped, and event types not listed below leave no entry.
  void take(const core::events::EventRecv& r) {
    if (std::holds_alternative<core::util::Lagged>(r)) {
      lagged_ = true;
      return;
    }
    if (!std::holds_alternative<std::shared_ptr<const core::events::CoreEvent>>(r)) return;
    const auto& ev = *std::get<std::shared_ptr<const core::events::CoreEvent>>(r);
    const std::string* sid = ev.session_id();
    if (!sid || *sid != session_id_) return;
    if (auto* o = ev.get_if<core::events::CoreEvent::SessionOutput>()) {
      // Kept twice: joined in output_ for searches, and as an entry of its own so that its place
      // among the statuses is known.
      std::string bytes(o->data.begin(), o->data.end());
      output_ += bytes;
      events_.push_back({RecordedEvent::Kind::Output, std::move(bytes)});
    } else if (auto* s = ev.get_if<core::events::CoreEvent::SessionStatus>()) {
      auto status = *s;
      status.session_id.clear();
      events_.push_back({RecordedEvent::Kind::Status, {}, std::move(status)});
    } else if (auto* e = ev.get_if<core::events::CoreEvent::SessionError>()) {
      events_.push_back({RecordedEvent::Kind::Error, e->error});
    } else if (auto* t = ev.get_if<core::events::CoreEvent::TransferFailed>()) {
      events_.push_back({RecordedEvent::Kind::Other, "transfer_failed:" + t->error});
    } else if (auto* d = ev.get_if<core::events::CoreEvent::DownloadFailed>()) {
      events_.push_back({RecordedEvent::Kind::Other, "download_failed:" + d->error});
    } else if (auto* f = ev.get_if<core::events::CoreEvent::ForwardError>()) {
      events_.push_back({RecordedEvent::Kind::Other, "forward_error:" + f->error});
    }
  }

  core::events::SessionEvents rx_;
  std::string session_id_;
  std::string output_;
  std::vector<RecordedEvent> events_;
  bool lagged_ = false;
};

struct StartedActor {
  core::session::CommandSender tx;
  std::string error;  // the connect's error; tx is unset then
};

// Connects by `plan` and starts a session actor on it (with reconnect when given).
inline boost::asio::awaitable<StartedActor> start_ssh_actor(core::ssh::ConnectPlan plan,
                                                            core::ssh::ConnectOptions options, std::string session_id,
                                                            core::events::EventSender events,
                                                            std::optional<core::session::ReconnectConfig> reconnect) {
  StartedActor s;
  auto c = co_await core::ssh::connect_with_plan(std::move(plan), std::move(options));
  if (!c) {
    s.error = c.error().display();
    co_return s;
  }
  // The actor is spawned on the caller's executor and goes on after this coroutine returns, so
  // that executor has to keep running for as long as the test talks to the actor.
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = core::util::make_channel<core::session::SessionCommand>(ex, core::session::kCommandQueueCapacity);
  core::session::SessionActor actor(std::move(session_id), std::move(rx), std::move(events),
                                    std::move(c->connection));
  if (reconnect) actor = std::move(actor).with_reconnect(std::move(*reconnect));
  core::session::spawn_session_actor(ex, std::move(actor));
  s.tx = std::move(tx);
  co_return s;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Sends one command (waiting while the queue is full); false when the actor is gone.
inline boost::asio::awaitable<bool> send(core::session::CommandSender tx, core::session::SessionCommand command) {
  // Both parameters are taken by value, so the coroutine frame owns them while the send is
  // suspended.
  auto r = co_await tx.send(std::move(command));
  co_return static_cast<bool>(r);
}

// Sends the text unchanged as a single Write command; a caller who wants the line executed adds
// the newline.
inline boost::asio::awaitable<bool> type(core::session::CommandSender tx, std::string text) {
  core::session::SessionCommand c = core::session::SessionCommand::Write{bytes_of(text)};
  co_return co_await send(std::move(tx), std::move(c));
}

}  // namespace quorvel::test

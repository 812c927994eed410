// The session actor over an in-memory transport: a dropped connection and its
// reconnect, commands kept meanwhile, a close during the reconnect, and every
// transport operation failed in turn over a scripted session.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "events/event_bus.hpp"
#include "integration/session/session_harness.hpp"
#include "session/session_actor.hpp"
#include "support/async_run.hpp"
#include "support/memory_session.hpp"
#include "util/channel.hpp"
#include "util/oneshot.hpp"
#include "util/timeout.hpp"

namespace asio = boost::asio;
using namespace quorvel::core;
using namespace std::chrono_literals;
using quorvel::test::MemoryLink;
using quorvel::core::events::SessionState;
using quorvel::test::error_event;
using quorvel::test::exited;
using quorvel::test::reconnecting;
using quorvel::test::RecordedEvent;
using quorvel::test::status_event;
using quorvel::test::SessionRecorder;
using quorvel::test::type;
using session::SessionCommand;
using Strings = std::vector<std::string>;
using Trace = std::vector<RecordedEvent>;

namespace {

// A reconnect shows this greeting a second time, because the new connection starts with it as the
// first one did.
const std::string kGreeting = "$ ";
const std::string kNotice(session::kReconnectNotice);
using ListReply = util::Expected<std::pair<std::string, std::vector<session::RemoteEntry>>>;

// The far side: "exit\n" prints "bye" and ends the shell with code 0; anything else is
// echoed in brackets.
MemoryLink::Answer shell(const std::string& written) {
  // The whole write is compared, so "exit\n" has to arrive in one piece; "ex" and "it\n" would be
  // echoed as [ex] and [it\n] and the shell would keep running.
  if (written == "exit\n") return {{"bye\r\n"}, 0};
  return {{"[" + written + "]"}, std::nullopt};
}

std::shared_ptr<MemoryLink> make_link(asio::any_io_executor ex) { return MemoryLink::make(ex, kGreeting, shell); }

// The connector belongs to the same link as the first connection, so both connections write to one
// log and are told apart by number: "w1:" before the drop, "w2:" after it.
session::ReconnectConfig reconnect(const std::shared_ptr<MemoryLink>& link, uint32_t attempts,
                                   std::chrono::milliseconds first_delay = 10ms) {
  session::ReconnectConfig c;
  c.max_attempts = attempts;
  c.first_delay = first_delay;
  c.max_delay = 40ms;
  c.connect = link->connector();
  return c;
}

// Makes the first connection with connect(), which attempts() does not count; that counter covers
// reconnect attempts alone. The actor takes the receiving end of the queue and the caller keeps
// the sender. Without a reconnect config, a lost connection ends the session.
session::CommandSender start(asio::any_io_executor ex, const std::shared_ptr<MemoryLink>& link,
                             const events::EventBus& bus, std::optional<session::ReconnectConfig> rc) {
  auto [tx, rx] = util::make_channel<SessionCommand>(ex, session::kCommandQueueCapacity);
  session::SessionActor actor("mem-1", std::move(rx), bus.sender(), link->connect());
  if (rc) actor = std::move(actor).with_reconnect(std::move(*rc));
  session::spawn_session_actor(ex, std::move(actor));
  return std::move(tx);
}

// Polls every 5 ms for at most 1000 rounds, about five seconds, and reports whether the count was
// reached. With n = 0 it returns true without sleeping.
asio::awaitable<bool> until_attempts(std::shared_ptr<MemoryLink> link, int n) {
  for (int i = 0; i < 1000 && link->attempts() < n; ++i) co_await util::sleep_for(5ms);
  co_return link->attempts() >= n;
}

// The reply sender travels inside the command, so whoever holds the command also holds the only
// way to answer it.
asio::awaitable<void> send_list(session::CommandSender tx, util::OneshotSender<ListReply> reply) {
  SessionCommand c = SessionCommand::ListDirectory{"/", std::move(reply)};
  co_await quorvel::test::send(std::move(tx), std::move(c));
}

asio::awaitable<void> send_resize(session::CommandSender tx, uint32_t cols, uint32_t rows) {
  SessionCommand c = SessionCommand::Resize{cols, rows};
  co_await quorvel::test::send(std::move(tx), std::move(c));
}

// The error a request got, or "answered" / "closed".
asio::awaitable<std::string> reply_text(util::OneshotReceiver<ListReply> rx) {
  // Two layers can fail: an empty outer result means no reply was delivered, while an inner error
  // is a reply that carries a refusal.
  auto got = co_await rx.wait();
  if (!got) co_return "closed";
  if (!*got) co_return got->error();
  co_return "answered";
}

// Nothing more is published once the final status is out (waits a second for more).
asio::awaitable<bool> quiet_after_end(SessionRecorder* rec) {
  // The count is taken before waiting and captured by value, so the predicate turns true only for
  // an event added afterwards. A good result therefore always costs the full second.
  const size_t n = rec->events().size();
  std::function<bool()> more = [rec, n] { return rec->events().size() > n; };
  const bool published = co_await rec->until(std::move(more), std::chrono::seconds(1));
  co_return !published && rec->last() &&
      rec->last()->kind == quorvel::test::RecordedEvent::Kind::Status;
}

class MemorySessionTest : public ::testing::Test {
 protected:
  asio::io_context ctx_;
  events::EventBus bus_;
};

// Each step waits for proof of the one before it. Dropping before "[a\n]" is seen could lose that
// echo, and typing "b\n" before Running would test the kept-command path, which has its own test
// below.
asio::awaitable<void> drop_and_reconnect(std::shared_ptr<MemoryLink> link, session::CommandSender tx,
                                         SessionRecorder* rec) {
  const bool seen = co_await rec->until_output("$ ", 5s);
  CO_ASSERT_TRUE(seen);
  co_await type(tx, "a\n");
  const bool seen2 = co_await rec->until_output("[a\n]", 5s);
  CO_ASSERT_TRUE(seen2);
  link->drop();
  // The first connection publishes no Running status, as the expected trace in the test shows, so
  // this one can only come from the reconnect.
  const bool status_seen = co_await rec->until_status(status_event(SessionState::Running), 5s);
  CO_ASSERT_TRUE(status_seen);
  co_await type(tx, "b\n");
  co_await type(tx, "exit\n");
  const bool ended = co_await rec->until_end(5s);
  CO_ASSERT_TRUE(ended);
}

TEST_F(MemorySessionTest, ADroppedConnectionReconnectsAfterAFailedAttempt) {
  auto link = make_link(ctx_.get_executor());
  // One entry per attempt: a text makes the attempt fail with it, nullopt lets it connect. Here
  // the second attempt succeeds, so the third one allowed by the config never appears in the
  // trace.
  link->script_attempts({std::string("connection refused"), std::nullopt});
  SessionRecorder rec(bus_, "mem-1");
  auto tx = start(ctx_.get_executor(), link, bus_, reconnect(link, 3));
  quorvel::test::run_async(ctx_, drop_and_reconnect(link, std::move(tx), &rec), 2);
  // The Korean text says "reconnect failed (1/3)". A failed attempt adds its error event between
  // two reconnecting statuses.
  EXPECT_EQ(rec.statuses(), (Trace{reconnecting(1, 3), error_event("재연결 실패 (1/3): connection refused"),
                                   reconnecting(2, 3), status_event(SessionState::Running), exited(0)}));
  // The failed attempt leaves no trace in the output. The notice comes once, after the old
  // connection's text and before the new connection's greeting.
  EXPECT_EQ(rec.output(), "$ [a\n]" + kNotice + "$ [b\n]bye\r\n");
  // The lost connection is given up without a close; the new one gets the rest.
  EXPECT_EQ(link->log(), (Strings{"w1:a\n", "d1", "w2:b\n", "w2:exit\n"}));
  EXPECT_EQ(link->attempts(), 2);
}

// Drops the connection once the session is up; its first reconnect attempt waits at the gate.
asio::awaitable<bool> drop_and_hold_attempt(std::shared_ptr<MemoryLink> link, SessionRecorder* rec) {
  const bool seen = co_await rec->until_output("$ ", 5s);
  if (!seen) co_return false;
  // The gate has to shut before the drop; the other way round, the attempt could get through
  // before anything held it.
  link->close_gate();
  link->drop();
  const bool attempted = co_await until_attempts(link, 1);
  co_return attempted;
}

// Queues input, a resize, a directory request and more input behind a held attempt, then lets the
// attempt finish and checks that the session carries on to a normal exit.
asio::awaitable<void> keep_while_reconnecting(std::shared_ptr<MemoryLink> link, session::CommandSender tx,
                                              SessionRecorder* rec, std::string* list_error) {
  const bool held = co_await drop_and_hold_attempt(link, rec);
  CO_ASSERT_TRUE(held);
  // All of these arrive while the attempt waits at the gate.
  co_await type(tx, "a\n");
  co_await send_resize(tx, 100, 30);
  auto [reply, answer] = util::make_oneshot<ListReply>();
  co_await send_list(tx, std::move(reply));
  co_await type(tx, "b\n");
  // The gate must open before the answer is awaited: the request is kept until the attempt is
  // over, so waiting for it first would never end.
  link->open_gate();
  *list_error = co_await reply_text(std::move(answer));
  // This is the echo of the last kept command; once it shows, the ones queued before it have been
  // handled too.
  const bool seen2 = co_await rec->until_output("[b\n]", 5s);
  CO_ASSERT_TRUE(seen2);
  co_await type(tx, "exit\n");
  const bool ended = co_await rec->until_end(5s);
  CO_ASSERT_TRUE(ended);
}

TEST_F(MemorySessionTest, CommandsSentWhileReconnectingAreServedAfterItInOrder) {
  auto link = make_link(ctx_.get_executor());
  SessionRecorder rec(bus_, "mem-1");
  std::string list_error;
  auto tx = start(ctx_.get_executor(), link, bus_, reconnect(link, 3));
  quorvel::test::run_async(ctx_, keep_while_reconnecting(link, std::move(tx), &rec, &list_error), 2);
  // The directory request has no entry because it is refused without reaching the link. The others
  // carry connection number 2 and stand in the order they were sent.
  EXPECT_EQ(link->log(), (Strings{"d1", "w2:a\n", "r2:100x30", "w2:b\n", "w2:exit\n"}));
  EXPECT_EQ(rec.output(), "$ " + kNotice + "$ [a\n][b\n]bye\r\n");
  // The kept request is served on the new transport (which is no SSH one).
  EXPECT_EQ(list_error, session::kSshOnlyRequest);
  EXPECT_EQ(rec.statuses(), (Trace{reconnecting(1, 3), status_event(SessionState::Running), exited(0)}));
}

// Same set-up as above, but the script makes the attempts fail, so the kept request is answered by
// the session giving up and not by a transport.
asio::awaitable<void> keep_until_given_up(std::shared_ptr<MemoryLink> link, session::CommandSender tx,
                                          SessionRecorder* rec, std::string* list_error) {
  const bool held = co_await drop_and_hold_attempt(link, rec);
  CO_ASSERT_TRUE(held);
  co_await type(tx, "a\n");
  auto [reply, answer] = util::make_oneshot<ListReply>();
  co_await send_list(tx, std::move(reply));
  link->open_gate();
  *list_error = co_await reply_text(std::move(answer));
  const bool ended = co_await rec->until_end(5s);
  CO_ASSERT_TRUE(ended);
}

TEST_F(MemorySessionTest, WhenEveryAttemptFailsKeptRequestsGetTheLastError) {
  auto link = make_link(ctx_.get_executor());
  link->script_attempts({std::string("refused"), std::string("timed out")});
  SessionRecorder rec(bus_, "mem-1");
  std::string list_error;
  // The limit of two matches the two scripted failures, so the session gives up exactly when the
  // script runs out.
  auto tx = start(ctx_.get_executor(), link, bus_, reconnect(link, 2));
  quorvel::test::run_async(ctx_, keep_until_given_up(link, std::move(tx), &rec, &list_error), 2);
  // The kept request gets the same text as the last error event, counter included, and not the
  // bare "timed out".
  EXPECT_EQ(list_error, "재연결 실패 (2/2): timed out");
  EXPECT_EQ(rec.statuses(), (Trace{reconnecting(1, 2), error_event("재연결 실패 (1/2): refused"), reconnecting(2, 2),
                                   error_event("재연결 실패 (2/2): timed out"), status_event(SessionState::Disconnected)}));
  // The kept "a\n" is dropped: no second connection was made, so there was nothing to write it to.
  EXPECT_EQ(link->log(), Strings{"d1"});
  EXPECT_EQ(link->connections(), 1);
}

// One close scenario. The number of started attempts serves twice: the coroutine waits for it
// before sending the close, and the test requires it unchanged at the end.
struct CloseCase {
  const char* name;
  bool at_gate;                       // the attempt is under way (else: the back-off wait)
  std::chrono::milliseconds delay;    // first back-off
  int attempts;                       // attempts started when the close is sent
};

asio::awaitable<void> close_while_reconnecting(std::shared_ptr<MemoryLink> link, session::CommandSender tx,
                                               SessionRecorder* rec, CloseCase c, std::string* list_error,
                                               bool* quiet) {
  const bool seen = co_await rec->until_output("$ ", 5s);
  CO_ASSERT_TRUE(seen);
  if (c.at_gate) link->close_gate();
  link->drop();
  // Waiting for this status makes sure the actor has noticed the drop; a close sent earlier could
  // be taken as an ordinary close of a live session.
  const bool status_seen = co_await rec->until_status(reconnecting(1, 3), 5s);
  CO_ASSERT_TRUE(status_seen);
  const bool attempted = co_await until_attempts(link, c.attempts);
  CO_ASSERT_TRUE(attempted);
  // Input and a request are queued ahead of the close. The close still takes effect during the
  // reconnect, so the request gets an error and the input is discarded.
  co_await type(tx, "a\n");
  auto [reply, answer] = util::make_oneshot<ListReply>();
  co_await send_list(tx, std::move(reply));
  SessionCommand close = SessionCommand::Close{};
  co_await quorvel::test::send(tx, std::move(close));
  *list_error = co_await reply_text(std::move(answer));
  const bool ended = co_await rec->until_end(5s);
  CO_ASSERT_TRUE(ended);
  // An attempt still under way finishes into nothing; none follows it.
  link->open_gate();
  // In the gate case the first delay is 10 ms and the cap 40 ms, so 200 ms leaves room for an
  // unwanted further attempt to start and show up in attempts().
  co_await util::sleep_for(200ms);
  *quiet = co_await quiet_after_end(rec);
}

TEST_F(MemorySessionTest, ACloseDuringTheReconnectEndsTheSessionWithNoFurtherAttempt) {
  // The 10 s back-off is twice the time limit checked below, so a close that waited it out would
  // fail the test. In the second case the wait is short and the gate holds the attempt instead.
  const CloseCase cases[] = {
      {"in the back-off wait", false, 10s, 0},
      {"during an attempt", true, 10ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto link = make_link(ctx.get_executor());
    SessionRecorder rec(bus_, "mem-1");
    std::string list_error;
    bool quiet = false;
    auto tx = start(ctx.get_executor(), link, bus_, reconnect(link, 3, c.delay));
    // The measured time includes about 1.2 s of deliberate waiting in the coroutine, 200 ms plus
    // the quiet second, which the 5 s limit has to leave room for.
    const auto started = std::chrono::steady_clock::now();
    quorvel::test::run_async(ctx, close_while_reconnecting(link, std::move(tx), &rec, c, &list_error, &quiet), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // the close did not wait out the back-off
    // The text says "close requested by the user while reconnecting".
    EXPECT_EQ(list_error, "재연결 중 사용자 종료 요청");
    EXPECT_EQ(rec.statuses(), (Trace{reconnecting(1, 3), status_event(SessionState::Disconnected)}));
    EXPECT_TRUE(quiet);
    EXPECT_EQ(link->attempts(), c.attempts);
    // The kept input never reached a connection.
    EXPECT_EQ(link->log(), Strings{"d1"});
  }
}

// Writes and resizes to the far side, without the connection markers.
Strings requests_of(const Strings& log) {
  // Entries start with a letter for the operation and the connection number. Keeping 'w' and 'r'
  // leaves out drops ("d1") and closes ("c1"), which vary with the point of failure.
  Strings out;
  for (const auto& e : log) {
    if (e[0] == 'w' || e[0] == 'r') out.push_back(e);
  }
  return out;
}

// compare() clamps the length to what whole has, so a part longer than whole gives false and not
// an exception. An empty part counts as a prefix, which covers a session that failed before any
// output.
bool is_prefix(const std::string& part, const std::string& whole) { return whole.compare(0, part.size(), part) == 0; }

// Sends everything without waiting for echoes or asserting in between, because the session may die
// at any of these steps. Only the arrival of a final status is reported back.
asio::awaitable<void> scripted_session(session::CommandSender tx, SessionRecorder* rec, bool* ended) {
  co_await type(tx, "a\n");
  co_await send_resize(tx, 100, 30);
  co_await type(tx, "b\n");
  co_await type(tx, "exit\n");
  *ended = co_await rec->until_end(5s);
}

// Runs the same script again and again, failing operation 0, then 1, then 2 and so on. Once n lies
// past the last operation nothing fails, the session runs through and the loop stops. So a
// transport operation added to the session later is covered without changing this test.
TEST(MemorySessionFaults, EveryFailedTransportOperationEndsTheSessionWithTheRightStatus) {
  const std::string full_output = "$ [a\n][b\n]bye\r\n";
  const Strings all_requests{"w1:a\n", "r1:100x30", "w1:b\n", "w1:exit\n"};
  const Trace disconnected_by_write{error_event(std::string(quorvel::test::kInjectedFailure)),
                                    status_event(SessionState::Disconnected)};
  const Trace lost_then_written{error_event(std::string(quorvel::test::kConnectionLost)),
                                status_event(SessionState::Disconnected)};
  bool ran_through = false;
  for (int n = 0; n < 50 && !ran_through; ++n) {
    SCOPED_TRACE("failing transport operation " + std::to_string(n));
    // Context, bus and link are new in each round, so nothing left over from one failure can
    // affect the next.
    asio::io_context ctx;
    events::EventBus bus;
    auto link = make_link(ctx.get_executor());
    // Has to be set before start(), or the earliest operations could already have passed.
    link->fail_at(n);
    SessionRecorder rec(bus, "mem-1");
    bool ended = false;
    // No reconnect config, so a failure shows directly in the final status and is not hidden by a
    // second connection.
    auto tx = start(ctx.get_executor(), link, bus, std::nullopt);
    quorvel::test::run_async(ctx, scripted_session(std::move(tx), &rec, &ended), 2);
    ASSERT_TRUE(ended) << "no final status";
    EXPECT_EQ(rec.final_count(), 1);
    ASSERT_TRUE(rec.last());
    EXPECT_EQ(rec.last()->kind, quorvel::test::RecordedEvent::Kind::Status);
    // Whatever got through came in order, once.
    EXPECT_TRUE(is_prefix(rec.output(), full_output)) << rec.output();
    const Strings requests = requests_of(link->log());
    const std::string failed = link->failed_operation();
    // A second trace is needed because the kind of operation that failed is known only after the
    // run.
    SCOPED_TRACE("failed: " + failed);
    if (failed.empty()) {
      EXPECT_EQ(rec.statuses(), Trace{exited(0)});
      EXPECT_EQ(rec.output(), full_output);
      EXPECT_EQ(requests, all_requests);
      ran_through = true;
    } else if (failed == "resize") {
      // A failed resize is logged; the session goes on.
      EXPECT_EQ(rec.statuses(), Trace{exited(0)});
      EXPECT_EQ(rec.output(), full_output);
      // A failed operation is not logged, so just the resize is missing while the input after it
      // still arrives.
      EXPECT_EQ(requests, (Strings{"w1:a\n", "w1:b\n", "w1:exit\n"}));
    } else if (failed == "write") {
      EXPECT_EQ(rec.statuses(), disconnected_by_write);
      // Has to be an ASSERT: std::equal below gets no end for the second range and would read past
      // it if requests were longer. For example, a failing write of "b\n" leaves "w1:a\n" and
      // "r1:100x30".
      ASSERT_LT(requests.size(), all_requests.size());
      EXPECT_TRUE(std::equal(requests.begin(), requests.end(), all_requests.begin()));
    } else {
      ASSERT_EQ(failed, "output");
      // The loss is seen at once, or by the next write into the dead connection.
      if (rec.statuses().size() == 1) {
        EXPECT_EQ(rec.statuses(), Trace{status_event(SessionState::Disconnected)});
      } else {
        EXPECT_EQ(rec.statuses(), lost_then_written);
      }
      // The failed read costs at least part of the text, so the output is strictly shorter than
      // the full one, not merely a prefix of it.
      EXPECT_LT(rec.output().size(), full_output.size());
    }
  }
  EXPECT_TRUE(ran_through) << "the scripted session never ran through";
}

// While the page side is behind, the actor waits for room and serves commands meanwhile.
// Room and a command may come in the same turn, in either order, before the actor runs
// again: the command must still be served, and served once.
TEST(MemorySessionBackPressure, ACommandArrivingAsRoomIsMadeIsServed) {
  for (const bool room_first : {true, false}) {
    SCOPED_TRACE(room_first ? "room first" : "command first");
    asio::io_context ctx;
    events::EventBus bus(events::EventBus::kCapacity, 8);  // output waits once 8 bytes wait
    // This subscriber receives but does not read, so what is published for the session piles up in
    // its lane.
    std::optional<events::SessionEvents> behind = bus.subscribe_session("mem-1");
    // Eight bytes fill the lane to its limit, so the greeting finds no room and the actor has to
    // wait.
    bus.publish(events::CoreEvent::SessionOutput{"mem-1", std::vector<std::uint8_t>(8, 'o')});
    auto link = make_link(ctx.get_executor());
    auto tx = start(ctx.get_executor(), link, bus, std::nullopt);
    // poll() runs what is ready and returns without blocking, which leaves the actor parked in its
    // wait for room.
    ctx.poll();
    ASSERT_TRUE(link->log().empty());
    auto make_room = [&behind] {
      // Empties the lane completely. Closed is a value too and would not end the loop by itself,
      // hence the explicit break.
      while (auto r = behind->lane().try_recv()) {
        if (std::holds_alternative<util::Closed>(*r)) break;
      }
    };
    // No handler runs between the two poll() calls, so room and command are both there when the
    // actor next wakes. The loop tries both orders.
    if (room_first) make_room();
    SessionCommand typed = SessionCommand::Write{{'x'}};
    ASSERT_TRUE(tx.try_send(std::move(typed)));
    if (!room_first) make_room();
    // An io_context that ran out of work counts as stopped, and poll() would then return at once
    // without running anything.
    ctx.restart();
    ctx.poll();
    // Exactly one entry: none would mean the command was lost when room won, two that it was
    // served twice.
    EXPECT_EQ(link->log(), Strings{"w1:x"});
    // Ends the session with nobody behind.
    behind.reset();
    SessionCommand close = SessionCommand::Close{};
    ASSERT_TRUE(tx.try_send(std::move(close)));
    ctx.restart();
    ctx.run_for(5s);
    // A requested close does close the transport ("c1"), unlike a lost connection, which is given
    // up without one.
    EXPECT_EQ(link->log(), (Strings{"w1:x", "c1"}));
  }
}

}  // namespace

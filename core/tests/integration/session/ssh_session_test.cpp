// SSH sessions served by a real session actor against the loopback sshd: output and
// the end of the remote shell, reconnect through a relay that the test cuts, and a
// large paste.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/sshd.hpp"
#include "fixtures/sshd_test.hpp"
#include "fixtures/tcp_relay.hpp"
#include "integration/session/session_harness.hpp"
#include "session/session_actor.hpp"
#include "ssh/connect_mode.hpp"
#include "ssh/known_hosts.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/random.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorvel::core;
using quorvel::test::AsyncRunner;
using quorvel::core::events::SessionState;
using quorvel::test::error_event;
using quorvel::test::exited;
using quorvel::test::reconnecting;
using quorvel::test::RecordedEvent;
using quorvel::test::status_event;
using quorvel::test::SessionRecorder;
using quorvel::test::Sshd;
using quorvel::test::TcpRelay;
using quorvel::test::type;
using session::SessionCommand;

// Fixture around an sshd shared by the tests of this class. A test picks a plan, builds a recorder
// on bus_, starts the actor through runner_ and then runs one of the flow coroutines below, which
// types, cuts the relay or waits; the checks on the finished trace follow in the test body.
class SshSessionTest : public quorvel::test::SharedSshdTest<SshSessionTest> {
 protected:
  // Through the relay as a tcp_proxy gateway: the target name is never resolved, so
  // only a reconnect in the same mode can reach the server again.
  ssh::ConnectPlan relay_plan(const TcpRelay& relay) const {
    ssh::ConnectPlan p;
    p.mode = ssh::ConnectPlan::Mode::tcp_proxy;
    p.gateway_host = "127.0.0.1";
    p.gateway_port = relay.port();
    p.host = "target.internal";
    p.port = 22;
    p.username = Sshd::user();
    p.auth = quorvel::test::ssh_password();
    p.cols = 80;
    p.rows = 24;
    return p;
  }
  ssh::ConnectPlan direct_plan() const {
    ssh::ConnectPlan p;
    p.host = "127.0.0.1";
    p.port = port();
    p.username = Sshd::user();
    p.auth = quorvel::test::ssh_password();
    p.cols = 80;
    p.rows = 24;
    return p;
  }
  session::ReconnectConfig reconnect(ssh::ConnectPlan plan, uint32_t attempts = 5,
                                     std::chrono::milliseconds first = std::chrono::milliseconds(20)) const {
    session::ReconnectConfig c;
    c.plan = std::move(plan);
    c.max_attempts = attempts;
    c.first_delay = first;
    c.max_delay = std::chrono::milliseconds(100);
    c.connect_options = opts();
    return c;
  }

  AsyncRunner runner_{2};
  events::EventBus bus_;
};

using Started = quorvel::test::StartedActor;

asio::awaitable<Started> start_actor(ssh::ConnectPlan plan, ssh::ConnectOptions options,
                                     std::optional<session::ReconnectConfig> reconnect, events::EventSender events) {
  // The same id that the tests give their recorders and expect in the log lines; another value
  // here would leave the traces empty.
  std::string id = "ssh-1";
  co_return co_await quorvel::test::start_ssh_actor(std::move(plan), std::move(options), std::move(id),
                                                    std::move(events), std::move(reconnect));
}

asio::awaitable<void> run_ssh_line(session::CommandSender tx, SessionRecorder* rec, std::string line) {
  // EXPECT and not ASSERT in the coroutines: a fatal assertion contains a plain return, which a
  // coroutine does not allow. Waiting for the prompt first makes sure the shell is there to read
  // the line.
  const bool prompt = co_await rec->until_output("$ ");
  EXPECT_TRUE(prompt) << rec->output();
  co_await type(tx, line);
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended) << rec->output();
}

TEST_F(SshSessionTest, RemoteShellEndReachesThePage) {
  struct Case {
    std::string line;
    RecordedEvent status;
    std::string output;
  };
  // The terminal echoes the typed line, so the arithmetic keeps the echo apart from the answer:
  // o$((40+2)) is echoed as typed, while o42 can only come from the shell running it. The exit
  // codes 0 and 3 arrive unchanged, and a shell killed by a signal gives -1.
  const Case cases[] = {
      {"echo o$((40+2)); exit 0\n", exited(0), "o42\r\n"},
      {"exit 3\n", exited(3), ""},
      {"kill -KILL $$\n", exited(-1), ""},  // reported as an exit signal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SessionRecorder rec(bus_, "ssh-1");
    // With a reconnect configuration: a shell that ended is not reconnected.
    auto s = runner_.run(start_actor(direct_plan(), opts(), reconnect(direct_plan()), bus_.sender()));
    ASSERT_TRUE(s.error.empty()) << s.error;
    runner_.run(run_ssh_line(s.tx, &rec, c.line));
    // One entry in total: neither a Running for the first connection nor a Reconnecting, although
    // five attempts were allowed.
    EXPECT_EQ(rec.statuses(), std::vector<RecordedEvent>{c.status});
    EXPECT_NE(rec.output().find(c.output), std::string::npos) << rec.output();
  }
}

// Runs the cut step by step: set the size, prove the shell answers, lose the connection, type
// while it is down, let an attempt fail, then open the relay and wait for the queued lines to be
// answered. The waits pin the actor's state before the next step, so the order matters.
asio::awaitable<void> reconnect_flow(session::CommandSender tx, SessionRecorder* rec, TcpRelay* relay) {
  const bool prompt = co_await rec->until_output("$ ");
  EXPECT_TRUE(prompt);
  // 123 columns by 45 rows, set before the cut and different from the plan's 80 by 24, so that the
  // new terminal shows which size it was given. stty size prints rows first, hence 45 123 in the
  // check.
  SessionCommand resize = SessionCommand::Resize{123, 45};
  co_await quorvel::test::send(tx, std::move(resize));
  co_await type(tx, "echo be$((0))fore\n");
  const bool before = co_await rec->until_output("be0fore");
  EXPECT_TRUE(before) << rec->output();

  // Refuse first, then cut. In the other order an immediate attempt could get through and there
  // would be no failure to observe.
  relay->set_refusing(true);
  relay->cut();
  const bool lost = co_await rec->until_status(reconnecting(1, 5));
  EXPECT_TRUE(lost) << ::testing::PrintToString(rec->statuses());
  // Typed while the connection is down: kept and written afterwards, in order.
  for (int i = 1; i <= 5; ++i) {
    // For i = 2 the line is echo k2$((2*11)) and the answer k222; the echoed text does not contain
    // the answer.
    std::string line = "echo k" + std::to_string(i) + "$((" + std::to_string(i) + "*11))\n";
    co_await type(tx, std::move(line));
  }
  std::function<bool()> failed_once = [rec] {
    for (const auto& s : rec->statuses()) {
      if (s.kind == RecordedEvent::Kind::Error && s.text.rfind("재연결 실패 (1/5): ", 0) == 0) return true;
    }
    return false;
  };
  const bool failed = co_await rec->until(std::move(failed_once));
  EXPECT_TRUE(failed) << ::testing::PrintToString(rec->statuses());
  // Opened only now, after a recorded failure, so the trace is sure to hold a failed attempt
  // before the successful one.
  relay->set_refusing(false);
  // The first connection publishes no Running, so this one belongs to the reconnect.
  const bool running = co_await rec->until_status(status_event(SessionState::Running));
  EXPECT_TRUE(running) << ::testing::PrintToString(rec->statuses());
  const bool all = co_await rec->until_output("k555");
  EXPECT_TRUE(all) << rec->output();
  co_await type(tx, "stty size; exit\n");
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended);
}

TEST_F(SshSessionTest, CutConnectionReconnectsInTheSameModeAndKeepsTheKeystrokes) {
  quorvel::test::LogCapture cap({"quorvel_core::session::actor"});
  TcpRelay relay(port());
  SessionRecorder rec(bus_, "ssh-1");
  // Back-off long enough that the test sees the first failure before the attempts run out.
  auto config = reconnect(relay_plan(relay), 5, std::chrono::milliseconds(200));
  config.max_delay = std::chrono::seconds(1);
  auto s = runner_.run(start_actor(relay_plan(relay), opts(), std::move(config), bus_.sender()));
  ASSERT_TRUE(s.error.empty()) << s.error;
  runner_.run(reconnect_flow(s.tx, &rec, &relay), std::chrono::seconds(120));

  // Statuses: the lost connection, failed attempts while the relay refused, then back.
  auto st = rec.statuses();
  // How many attempts fail before the relay opens depends on timing, so the trace is checked by a
  // minimum length, its ends and the neighbours of Running.
  ASSERT_GE(st.size(), 4u);
  EXPECT_EQ(st.front(), reconnecting(1, 5));
  auto running = std::find(st.begin(), st.end(), status_event(SessionState::Running));
  ASSERT_NE(running, st.end());
  EXPECT_EQ((running - 1)->kind, RecordedEvent::Kind::Status);
  EXPECT_EQ((running - 1)->status.state, SessionState::Reconnecting);
  EXPECT_EQ(st.back(), exited(0));
  // "Running", then the notice, as the next event.
  const auto& ev = rec.events();
  // Looks at the full event list, output included: nothing from the new shell may come between
  // Running and the notice.
  for (size_t i = 0; i + 1 < ev.size(); ++i) {
    if (ev[i] == status_event(SessionState::Running)) {
      EXPECT_EQ(ev[i + 1].kind, RecordedEvent::Kind::Output);
      EXPECT_EQ(ev[i + 1].text, session::kReconnectNotice);
    }
  }
  EXPECT_EQ(session::kReconnectNotice.size(), 31u);
  // Every keystroke arrived once, in order, after the reconnect.
  const std::string& out = rec.output();
  const size_t notice = out.find(session::kReconnectNotice);
  ASSERT_NE(notice, std::string::npos);
  // Starts at the notice, so output from the first connection cannot match, and moves past each
  // answer found, so the answers must come in the order k111, k222, up to k555.
  size_t at = notice;
  for (int i = 1; i <= 5; ++i) {
    const std::string answer = "k" + std::to_string(i) + std::to_string(i * 11) + "\r\n";
    const size_t found = out.find(answer, at);
    ASSERT_NE(found, std::string::npos) << answer << " in " << out.substr(notice);
    at = found + answer.size();
  }
  // The new terminal has the size the page set last.
  EXPECT_NE(out.find("45 123\r\n", notice), std::string::npos) << out.substr(notice);
  // Both connections went through the relay; the key was trusted under the target.
  EXPECT_GE(relay.accepted(), 2);
  auto store = ssh::KnownHostsStore::load_from(kh());
  ASSERT_EQ(store.data().hosts.size(), 1u);
  EXPECT_EQ(store.data().hosts[0].host, "target.internal");
  EXPECT_TRUE(cap.contains("INFO quorvel_core::session::actor: 재연결 성공 session_id=ssh-1"));
}

// Shared by the tests that lose the connection for good. With close set it sends Close after the
// loss; otherwise it asks for a directory listing and stores the error that came back in reply.
// reply stays untouched on the Close path and when a listing succeeds.
asio::awaitable<void> fail_flow(session::CommandSender tx, SessionRecorder* rec, TcpRelay* relay, std::string* reply,
                                bool close) {
  const bool prompt = co_await rec->until_output("$ ");
  EXPECT_TRUE(prompt);
  relay->set_refusing(true);
  relay->cut();
  // Accepts whichever status comes first: Reconnecting when attempts are configured, Disconnected
  // when there are none.
  std::function<bool()> any_status = [rec] { return !rec->statuses().empty(); };
  const bool lost = co_await rec->until(std::move(any_status));
  EXPECT_TRUE(lost);
  if (close) {
    SessionCommand c = SessionCommand::Close{};
    co_await quorvel::test::send(tx, std::move(c));
  } else {
    auto [r, answer] = util::make_oneshot<util::Expected<std::pair<std::string, std::vector<session::RemoteEntry>>>>();
    SessionCommand list = SessionCommand::ListDirectory{"/", std::move(r)};
    co_await quorvel::test::send(tx, std::move(list));
    auto got = co_await answer.wait();
    // Two levels of failure: an empty outer result means that no answer was delivered, an empty
    // inner one that the request was answered with an error. The angle brackets keep the first
    // from passing for the second in the comparison.
    if (!got) {
      *reply = "<" + got.error() + ">";
    } else if (!*got) {
      *reply = got->error();
    }
  }
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended);
}

TEST_F(SshSessionTest, WhenEveryAttemptFailsTheSessionEndsAndWaitingRepliesGetTheError) {
  quorvel::test::LogCapture cap({"quorvel_core::session::actor"});
  TcpRelay relay(port());
  SessionRecorder rec(bus_, "ssh-1");
  // Back-off long enough for the request to arrive while the attempts go on.
  auto config = reconnect(relay_plan(relay), 3, std::chrono::seconds(1));
  config.max_delay = std::chrono::seconds(1);
  auto s = runner_.run(start_actor(relay_plan(relay), opts(), std::move(config), bus_.sender()));
  ASSERT_TRUE(s.error.empty()) << s.error;
  std::string reply;
  runner_.run(fail_flow(s.tx, &rec, &relay, &reply, false), std::chrono::seconds(120));
  auto st = rec.statuses();
  // Three attempts give a Reconnecting and an Error apiece, plus the closing Disconnected: 3 * 2 +
  // 1 = 7. Attempt 2, for example, is st[2] and st[3].
  ASSERT_EQ(st.size(), 7u) << ::testing::PrintToString(st);
  for (int a = 1; a <= 3; ++a) {
    EXPECT_EQ(st[2 * (a - 1)], reconnecting(a, 3));
    EXPECT_EQ(st[2 * a - 1].kind, RecordedEvent::Kind::Error);
    EXPECT_EQ(st[2 * a - 1].text.rfind("재연결 실패 (" + std::to_string(a) + "/3): ", 0), 0u) << st[2 * a - 1].text;
  }
  EXPECT_EQ(st[6], status_event(SessionState::Disconnected));
  // The listing that waited gets the same text as the last attempt's error, the one marked 3/3.
  EXPECT_EQ(error_event(reply), st[5]);
  EXPECT_TRUE(cap.contains("ERROR quorvel_core::session::actor: 재연결 최대 시도 횟수 초과 session_id=ssh-1"));
  EXPECT_EQ(cap.matching({"WARN quorvel_core::session::actor: 재연결 실패: ", "attempt="}).size(), 3u);
}

TEST_F(SshSessionTest, CloseDuringTheReconnectActsAtOnce) {
  quorvel::test::LogCapture cap({"quorvel_core::session::actor"});
  TcpRelay relay(port());
  SessionRecorder rec(bus_, "ssh-1");
  // A back-off far longer than the test's limit: only an immediate Close ends it in time.
  auto s = runner_.run(start_actor(relay_plan(relay), opts(),
                                   reconnect(relay_plan(relay), 5, std::chrono::hours(1)), bus_.sender()));
  ASSERT_TRUE(s.error.empty()) << s.error;
  std::string reply;
  runner_.run(fail_flow(s.tx, &rec, &relay, &reply, true), std::chrono::seconds(60));
  // No Error entry in between: Close ended the session before an attempt had failed.
  EXPECT_EQ(rec.statuses(), (std::vector<RecordedEvent>{reconnecting(1, 5), status_event(SessionState::Disconnected)}));
  EXPECT_TRUE(cap.contains("INFO quorvel_core::session::actor: 재연결 중 사용자 종료 요청 session_id=ssh-1"));
}

TEST_F(SshSessionTest, WithoutAttemptsALostConnectionIsDisconnectedAtOnce) {
  TcpRelay relay(port());
  SessionRecorder rec(bus_, "ssh-1");
  auto s = runner_.run(start_actor(relay_plan(relay), opts(), reconnect(relay_plan(relay), 0), bus_.sender()));
  ASSERT_TRUE(s.error.empty()) << s.error;
  std::string reply;
  runner_.run(fail_flow(s.tx, &rec, &relay, &reply, true), std::chrono::seconds(60));
  // With zero attempts no Reconnecting is published, and the Close sent afterwards must not add a
  // second status.
  EXPECT_EQ(rec.statuses(), std::vector<RecordedEvent>{status_event(SessionState::Disconnected)});
}

asio::awaitable<void> cut_and_wait(SessionRecorder* rec, TcpRelay* relay) {
  const bool prompt = co_await rec->until_output("$ ");
  EXPECT_TRUE(prompt);
  // The relay goes on accepting here, so the attempt gets as far as the host key check instead of
  // failing to connect.
  relay->cut();
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended);
}

TEST_F(SshSessionTest, UnknownHostKeyFailsTheReconnectAttempt) {
  TcpRelay relay(port());
  SessionRecorder rec(bus_, "ssh-1");
  auto s = runner_.run(start_actor(relay_plan(relay), opts(), reconnect(relay_plan(relay), 1), bus_.sender()));
  ASSERT_TRUE(s.error.empty()) << s.error;
  // The user's trust is gone (the entry was removed) when the connection drops.
  fs::remove(kh());
  runner_.run(cut_and_wait(&rec, &relay), std::chrono::seconds(60));
  auto st = rec.statuses();
  ASSERT_EQ(st.size(), 3u) << ::testing::PrintToString(st);
  EXPECT_EQ(st[1].kind, RecordedEvent::Kind::Error);
  EXPECT_EQ(st[1].text.rfind("재연결 실패 (1/1): SSH 프로토콜 오류: 알 수 없는 호스트 키 (target.internal:22, ", 0), 0u)
      << st[1].text;
  EXPECT_EQ(st[2], status_event(SessionState::Disconnected));
  EXPECT_FALSE(fs::exists(kh()));
  // The first connection and the single attempt; fewer would mean that the error arose before the
  // relay was reached.
  EXPECT_EQ(relay.accepted(), 2);
}

// Order is essential: cat must be started before the content, and the end-of-file byte must come
// after the final newline. The terminal treats \x04 as end of file only at the start of a line;
// elsewhere it would just hand over the pending text and cat would go on reading.
asio::awaitable<void> paste(session::CommandSender tx, SessionRecorder* rec, std::string path, std::string content) {
  const bool prompt = co_await rec->until_output("$ ");
  EXPECT_TRUE(prompt);
  std::string cat = "cat > '" + path + "'\n";
  co_await type(tx, std::move(cat));
  // One write command, as a paste is; then end of file at the start of a line.
  co_await type(tx, std::move(content));
  co_await type(tx, "\x04");
  co_await type(tx, "echo pas$((1))ted\n");
  const bool done = co_await rec->until_output("pas1ted", std::chrono::seconds(300));
  EXPECT_TRUE(done);
  co_await type(tx, "exit\n");
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended);
}

TEST_F(SshSessionTest, TenMebibytePasteArrivesIntactWhileItsEchoFlows) {
  // Printable lines shorter than the terminal's line limit: the line discipline passes
  // them through unchanged.
  std::string content;
  content.reserve(10 * 1024 * 1024);
  // A line is 99 characters and a newline, 100 bytes. The loop stops after 104858 lines, at
  // 10485800 bytes. Line number and letters change with i, so a lost or swapped line shows.
  for (int i = 0; content.size() < 10u * 1024 * 1024; ++i) {
    std::string line = std::to_string(i) + ":";
    while (line.size() < 99) line += static_cast<char>('a' + (line.size() + i) % 26);
    content += line + "\n";
  }
  // Cut to one byte below 10 MiB and closed with a newline: 10485760 bytes exactly, the last line
  // now 59 characters long. The final newline is what lets the end-of-file byte work.
  content.resize(10u * 1024 * 1024 - 1);
  content += "\n";
  const std::string name = "paste-" + util::uuid_v4() + ".txt";
  const fs::path local = Sshd::user_home() / name;
  SessionRecorder rec(bus_, "ssh-1");
  auto s = runner_.run(start_actor(direct_plan(), opts(), std::nullopt, bus_.sender()));
  ASSERT_TRUE(s.error.empty()) << s.error;
  runner_.run(paste(s.tx, &rec, local.string(), content), std::chrono::seconds(300));
  const std::string got = quorvel::test::read_text(local);
  std::error_code ec;
  fs::remove(local, ec);
  EXPECT_EQ(got.size(), content.size());
  // Compared as a bool, since a failing EXPECT_EQ would try to print both 10 MiB strings.
  EXPECT_TRUE(got == content);
  EXPECT_EQ(rec.last_status(), exited(0));
}

}  // namespace

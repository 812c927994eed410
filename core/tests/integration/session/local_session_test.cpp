// Local shells (bash, sh) in a PTY, served by a real session actor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/supervisor.hpp"
#include "integration/session/session_harness.hpp"
#include "session/local_pty.hpp"
#include "session/session_actor.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"
#include "util/channel.hpp"
#include "util/timeout.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorvel::core;
using quorvel::test::AsyncRunner;
using quorvel::core::events::SessionState;
using quorvel::test::exited;
using quorvel::test::RecordedEvent;
using quorvel::test::status_event;
using quorvel::test::SessionRecorder;
using quorvel::test::TempDir;
using quorvel::test::type;
using session::SessionCommand;

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class LocalSessionTest : public ::testing::Test {
 protected:
  // A shell with a private HOME, so no start-up file of this machine's user runs.
  util::Expected<session::LocalPtyTransport> spawn(std::string shell, std::map<std::string, std::string> env = {},
                                                   std::optional<std::string> cwd = std::nullopt,
                                                   session::LocalPtyOptions options = {}) {
    env.emplace("HOME", home_.path().string());
    return app::CoreSupervisor::spawn_local_pty(runner_.executor(), 80, 24, std::move(shell), std::move(cwd),
                                                std::move(env), options);
  }
  // Starts an actor over the transport; returns the sender of its command queue.
  session::CommandSender start(session::LocalPtyTransport t, const std::string& id = "local-1") {
    auto [tx, rx] = util::make_channel<SessionCommand>(runner_.executor(), session::kCommandQueueCapacity);
    session::SessionActor actor(id, std::move(rx), bus_.sender(), session::SessionTransport(std::move(t)));
    session::spawn_session_actor(runner_.executor(), std::move(actor));
    return tx;
  }

  TempDir home_;
  AsyncRunner runner_{2};
  events::EventBus bus_;
};

asio::awaitable<void> exit_seven(session::CommandSender tx, SessionRecorder* rec) {
  // 20000 bytes of output in one go, then a line, then the exit.
  co_await type(tx, "printf 'x%.0s' $(seq 20000); echo; echo h$((1))i; exit 7\n");
  const bool ok = co_await rec->until_end();
  EXPECT_TRUE(ok);
}

TEST_F(LocalSessionTest, BashOutputArrivesInFullAndTheExitCodeIsReported) {
  quorvel::test::LogCapture cap({"quorvel_core::session::actor"});
  auto t = spawn("/bin/bash");
  ASSERT_TRUE(t) << t.error();
  const pid_t pid = t->pid();
  SessionRecorder rec(bus_, "local-1");
  auto tx = start(std::move(*t));
  runner_.run(exit_seven(tx, &rec));
  EXPECT_NE(rec.output().find(std::string(20000, 'x') + "\r\nh1i\r\n"), std::string::npos) << rec.output().size();
  ASSERT_NE(rec.last(), nullptr);
  EXPECT_EQ(rec.last()->kind, quorvel::test::RecordedEvent::Kind::Status);
  EXPECT_EQ(rec.last_status(), exited(7));
  EXPECT_EQ(rec.final_count(), 1);
  EXPECT_TRUE(cap.contains("INFO quorvel_core::session::actor: Transport process exited session_id=local-1 exit_code=7"))
      << ::testing::PrintToString(cap.lines());
  EXPECT_TRUE(process_gone(pid));
}

asio::awaitable<void> ask(session::CommandSender tx, SessionRecorder* rec, std::string line, std::string expect) {
  co_await type(tx, line);
  const bool seen = co_await rec->until_output(expect, std::chrono::seconds(30));
  EXPECT_TRUE(seen) << rec->output();
  co_await type(tx, "exit\n");
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended);
}

TEST_F(LocalSessionTest, LoginFlagAndHookFollowTheShellName) {
  const std::string hook = std::string(session::kBashCwdHook);
  struct Case {
    std::string name;  // the file name the shell is started under
    std::string target;
    bool login;
    bool hook;
  };
  const Case cases[] = {
      {"bash", "/bin/bash", true, true},
      {"Bash", "/bin/bash", false, true},  // hook test is case-blind, login test is not
      {"sh", "/bin/sh", true, false},
      {"mybash", "/bin/bash", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path link = dir.path() / c.name;
    fs::create_symlink(c.target, link);
    auto t = spawn(link.string());
    ASSERT_TRUE(t) << t.error();
    SessionRecorder rec(bus_, "local-1");
    auto tx = start(std::move(*t));
    const std::string expect_cmdline = link.string() + (c.login ? " -l " : " ");
    const std::string expect_hook = "[" + (c.hook ? hook : std::string("none")) + "]";
    runner_.run(ask(tx, &rec, "tr '\\0' ' ' </proc/$$/cmdline; echo; echo \"[${PROMPT_COMMAND:-none}]\"\n",
                    expect_cmdline + "\r\n" + expect_hook + "\r\n"));
    EXPECT_NE(rec.output().find(expect_cmdline + "\r\n" + expect_hook + "\r\n"), std::string::npos) << rec.output();
  }
}

TEST_F(LocalSessionTest, BashReportsItsWorkingDirectoryBeforeEachPrompt) {
  TempDir cwd;
  auto t = spawn("/bin/bash", {}, cwd.path().string());
  ASSERT_TRUE(t) << t.error();
  SessionRecorder rec(bus_, "local-1");
  auto tx = start(std::move(*t));
  // OSC 7: ESC ]7;file:// host path ESC backslash.
  runner_.run(ask(tx, &rec, "echo ready\n", cwd.path().string() + "\x1b\\"));
  EXPECT_NE(rec.output().find("\x1b]7;file://"), std::string::npos);
}

TEST_F(LocalSessionTest, EnvironmentOverridesWinOverTheDefaults) {
  auto t = spawn("/bin/sh", {{"TERM", "dumb"}, {"QUORVEL_MCP_PORT", "9800"}});
  ASSERT_TRUE(t) << t.error();
  SessionRecorder rec(bus_, "local-1");
  auto tx = start(std::move(*t));
  runner_.run(ask(tx, &rec, "echo \"T=$TERM C=$COLORTERM P=$QUORVEL_MCP_PORT\"\n", "T=dumb C=truecolor P=9800\r\n"));
}

TEST_F(LocalSessionTest, WorkingDirectoryFallsBackToHome) {
  TempDir fake_home;
  ScopedEnv home("HOME", fake_home.path().string());
  TempDir existing;
  struct Case {
    std::optional<std::string> cwd;
    fs::path expect;
  };
  const Case cases[] = {
      {existing.path().string(), existing.path()},
      {"/nonexistent/quorvel-dir", fake_home.path()},
      {std::string(), fake_home.path()},
      {std::nullopt, fake_home.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.value_or("<none>"));
    auto t = app::CoreSupervisor::spawn_local_pty(runner_.executor(), 80, 24, std::string("/bin/sh"), c.cwd, {});
    ASSERT_TRUE(t) << t.error();
    SessionRecorder rec(bus_, "local-1");
    auto tx = start(std::move(*t));
    runner_.run(ask(tx, &rec, "echo \"[$(pwd)]\"\n", "[" + c.expect.string() + "]\r\n"));
  }
}

TEST_F(LocalSessionTest, AWorkingDirectoryThatIsAFileFailsNamingTheChangeOfDirectory) {
  TempDir dir;
  const auto file = dir.path() / "notes.txt";
  quorvel::test::write_text(file, "not a directory\n");
  auto t = app::CoreSupervisor::spawn_local_pty(runner_.executor(), 80, 24, std::string("/bin/sh"), file.string(), {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "셸 프로세스 spawn 실패: chdir: Not a directory");
}

asio::awaitable<void> resize_and_ask(session::CommandSender tx, SessionRecorder* rec, uint32_t cols, uint32_t rows,
                                     std::string expect) {
  SessionCommand r = SessionCommand::Resize{cols, rows};
  co_await quorvel::test::send(tx, std::move(r));
  co_await ask(tx, rec, "stty size\n", expect);
}

TEST_F(LocalSessionTest, ResizeReachesTheTerminalClampedToItsRange) {
  struct Case {
    uint32_t cols, rows;
    std::string expect;  // stty size: rows cols
  };
  const Case cases[] = {{100, 40, "40 100\r\n"}, {70000, 0, "1 65535\r\n"}, {1, 65535, "65535 1\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    auto t = spawn("/bin/sh");
    ASSERT_TRUE(t) << t.error();
    SessionRecorder rec(bus_, "local-1");
    auto tx = start(std::move(*t));
    runner_.run(resize_and_ask(tx, &rec, c.cols, c.rows, c.expect));
  }
}

asio::awaitable<void> close_now(session::CommandSender tx, SessionRecorder* rec, bool by_command) {
  co_await type(tx, "echo up$((2*3))\n");
  const bool up = co_await rec->until_output("up6");
  EXPECT_TRUE(up);
  if (by_command) {
    SessionCommand c = SessionCommand::Close{};
    co_await quorvel::test::send(tx, std::move(c));
  } else {
    tx = session::CommandSender();  // the last sender: the queue closes
  }
  const bool ok = co_await rec->until_end();
  EXPECT_TRUE(ok);
}

TEST_F(LocalSessionTest, CloseOrAClosedQueueKillsAndReapsTheShell) {
  for (bool by_command : {true, false}) {
    SCOPED_TRACE(by_command ? "Close" : "queue closed");
    auto t = spawn("/bin/bash");
    ASSERT_TRUE(t) << t.error();
    const pid_t pid = t->pid();
    SessionRecorder rec(bus_, "local-1");
    runner_.run(close_now(start(std::move(*t)), &rec, by_command));
    EXPECT_EQ(rec.statuses(), std::vector<RecordedEvent>{status_event(SessionState::Closed)});
    EXPECT_TRUE(process_gone(pid));
  }
}

asio::awaitable<void> ssh_requests(session::CommandSender tx, SessionRecorder* rec, std::string* list_error) {
  auto [reply, answer] = util::make_oneshot<util::Expected<std::pair<std::string, std::vector<session::RemoteEntry>>>>();
  SessionCommand list = SessionCommand::ListDirectory{"/", std::move(reply)};
  co_await quorvel::test::send(tx, std::move(list));
  auto got = co_await answer.wait();
  if (got && !*got) *list_error = got->error();
  SessionCommand download = SessionCommand::DownloadFile{"t-1", "/etc/hostname", "/tmp/x"};
  co_await quorvel::test::send(tx, std::move(download));
  co_await ask(tx, rec, "echo still$((4+4))\n", "still8");
}

TEST_F(LocalSessionTest, SshRequestsAreRefusedAndTheSessionGoesOn) {
  auto t = spawn("/bin/sh");
  ASSERT_TRUE(t) << t.error();
  SessionRecorder rec(bus_, "local-1");
  std::string list_error;
  runner_.run(ssh_requests(start(std::move(*t)), &rec, &list_error));
  EXPECT_EQ(list_error, session::kSshOnlyRequest);
  EXPECT_TRUE(rec.has(quorvel::test::RecordedEvent::Kind::Other,
                      "download_failed:" + std::string(session::kSshOnlyRequest)));
  EXPECT_EQ(rec.last_status(), exited(0));
}

asio::awaitable<void> run_line(session::CommandSender tx, SessionRecorder* rec, std::string line) {
  co_await type(tx, line);
  const bool ok = co_await rec->until_end();
  EXPECT_TRUE(ok);
}

TEST_F(LocalSessionTest, ExitStatusIsTheRealOneWhenOutputEndsFirst) {
  // The program closes every terminal handle, then keeps running: the output ends
  // before the process does.
  struct Case {
    std::string line;
    std::chrono::milliseconds exit_wait;
    RecordedEvent status;
  };
  const Case cases[] = {
      {"exec perl -e 'close STDIN; close STDOUT; close STDERR; sleep 1; exit 5'\n", std::chrono::seconds(30),
       exited(5)},
      // Still running after the wait: killed, reaped and reported as 0.
      {"exec perl -e 'close STDIN; close STDOUT; close STDERR; sleep 60; exit 5'\n", std::chrono::milliseconds(200),
       exited(0)},
      {"kill -KILL $$\n", std::chrono::seconds(30), exited(137)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto t = spawn("/bin/sh", {}, std::nullopt, session::LocalPtyOptions{c.exit_wait});
    ASSERT_TRUE(t) << t.error();
    const pid_t pid = t->pid();
    SessionRecorder rec(bus_, "local-1");
    runner_.run(run_line(start(std::move(*t)), &rec, c.line));
    EXPECT_EQ(rec.last_status(), c.status);
    EXPECT_TRUE(process_gone(pid));
  }
}

TEST_F(LocalSessionTest, MissingShellsFailBeforeAnythingStarts) {
  auto given = spawn("/nonexistent/zsh");
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error(), "지정한 셸을 찾을 수 없습니다: /nonexistent/zsh");
  auto direct = session::LocalPtyTransport::spawn(
      runner_.executor(), session::LocalShellConfig::from_detection("/nonexistent/fish", "", 80, 24));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "셸을 찾을 수 없습니다: /nonexistent/fish\n\n기본 셸이 설치되어 있는지 확인하세요.");
}

// Follows `seq 1 last` between the lines "B2GIN" and "E2ND" of a terminal's output:
// every line must be the next number, so a lost or reordered chunk shows.
class SeqFollower {
 public:
  explicit SeqFollower(std::uint64_t last) : last_(last) {}

  void feed(const std::vector<std::uint8_t>& bytes) {
    for (const std::uint8_t b : bytes) {
      if (b != '\n') {
        if (line_.size() < 32) line_.push_back(static_cast<char>(b));
        continue;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      take_line();
      line_.clear();
    }
  }
  bool ended() const { return ended_; }
  const std::string& error() const { return error_; }
  std::uint64_t next() const { return next_; }

 private:
  void take_line() {
    if (!started_) {
      // The prompt may stand before it when the command was typed before the shell's first prompt.
      started_ = line_.ends_with("B2GIN");
      return;
    }
    if (ended_ || !error_.empty()) return;
    if (next_ <= last_ && line_ == std::to_string(next_)) {
      ++next_;
    } else if (next_ > last_ && line_ == "E2ND") {
      ended_ = true;
    } else {
      error_ = "after line " + std::to_string(next_ - 1) + " came '" + line_ + "'";
    }
  }

  std::uint64_t last_;
  std::uint64_t next_ = 1;
  std::string line_;
  bool started_ = false;
  bool ended_ = false;
  std::string error_;
};

// About 42 MiB through the terminal: far more than the session's lane holds.
constexpr std::uint64_t kFloodLines = 5'000'000;

// Reads the session's events slowly (a pause every 8 events) until the listing ended.
asio::awaitable<void> read_flood_slowly(session::CommandSender tx, events::SessionEvents* rx, SeqFollower* seq,
                                        int* lagged) {
  using namespace std::chrono_literals;
  co_await type(tx, "echo B$((1+1))GIN; seq 1 " + std::to_string(kFloodLines) + "; echo E$((1+1))ND\n");
  int events = 0;
  while (!seq->ended() && seq->error().empty()) {
    auto r = co_await util::with_timeout(30s, rx->recv());
    if (!r) {
      ADD_FAILURE() << "no output for 30 s after line " << seq->next() - 1;
      co_return;
    }
    if (std::holds_alternative<util::Lagged>(*r)) ++*lagged;
    if (auto* ev = std::get_if<std::shared_ptr<const events::CoreEvent>>(&*r)) {
      if (auto* out = (*ev)->get_if<events::CoreEvent::SessionOutput>()) seq->feed(out->data);
    }
    if (++events % 8 == 0) co_await util::sleep_for(1ms);
  }
  co_await type(tx, "exit\n");
}

TEST_F(LocalSessionTest, AFloodReachesASlowReaderWholeAndInOrder) {
  auto t = spawn("/bin/sh");
  ASSERT_TRUE(t) << t.error();
  auto rx = bus_.subscribe_session("local-1");
  SeqFollower seq(kFloodLines);
  int lagged = 0;
  runner_.run(read_flood_slowly(start(std::move(*t)), &rx, &seq, &lagged), std::chrono::seconds(240));
  EXPECT_EQ(seq.error(), "");
  EXPECT_TRUE(seq.ended()) << "the listing stopped after line " << seq.next() - 1;
  EXPECT_EQ(lagged, 0);
}

// The pid a shell command wrote to `file`, once it is there.
asio::awaitable<pid_t> pid_from(fs::path file) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) co_return pid;
    co_await util::sleep_for(10ms);
  }
  co_return pid_t{-1};
}

// Whether `pid` is gone within 10 s; nothing reads the bus meanwhile.
asio::awaitable<bool> gone_soon(pid_t pid) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 1000; ++i) {
    if (process_gone(pid)) co_return true;
    co_await util::sleep_for(10ms);
  }
  co_return false;
}

// Starts an endless listing and reads until it has filled every buffer on the way; then
// the reader stops, so the session's output waits for room.
asio::awaitable<pid_t> flood_then_stop_reading(session::CommandSender tx, SessionRecorder* rec, fs::path pid_file) {
  using namespace std::chrono_literals;
  co_await type(tx, "sh -c 'echo $$ > " + pid_file.string() + "; exec seq 1 1000000000'\n");
  const std::size_t from = rec->output().size();
  std::function<bool()> flooding = [rec, from] { return rec->output().size() >= from + (4u << 20); };
  const bool flooded = co_await rec->until(std::move(flooding));
  EXPECT_TRUE(flooded);
  const pid_t pid = co_await pid_from(pid_file);
  co_await util::sleep_for(300ms);
  co_return pid;
}

asio::awaitable<void> keys_and_close_while_output_waits(session::CommandSender tx, SessionRecorder* rec,
                                                         fs::path dir, pid_t shell) {
  // Ctrl+C reaches the shell while nobody reads: the listing stops.
  const pid_t first = co_await flood_then_stop_reading(tx, rec, dir / "first.pid");
  CO_ASSERT_TRUE(first > 0);
  EXPECT_FALSE(process_gone(first));
  co_await type(tx, "\x03");
  const bool interrupted = co_await gone_soon(first);
  EXPECT_TRUE(interrupted) << "Ctrl+C did not get through while the output waited";
  co_await type(tx, "echo A$((1+1))FTER\n");
  const std::size_t from = rec->output().size();
  std::function<bool()> after = [rec, from] { return rec->output().find("A2FTER", from) != std::string::npos; };
  const bool answered = co_await rec->until(std::move(after));
  EXPECT_TRUE(answered);

  // So does Close: the shell is killed, and the status follows once the reader reads on.
  const pid_t second = co_await flood_then_stop_reading(tx, rec, dir / "second.pid");
  CO_ASSERT_TRUE(second > 0);
  SessionCommand close = SessionCommand::Close{};
  co_await quorvel::test::send(tx, std::move(close));
  const bool closed = co_await gone_soon(shell);
  EXPECT_TRUE(closed) << "Close did not get through while the output waited";
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended);
}

TEST_F(LocalSessionTest, KeysAndCloseGetThroughWhileOutputWaitsForTheReader) {
  auto t = spawn("/bin/sh");
  ASSERT_TRUE(t) << t.error();
  const pid_t shell = t->pid();
  SessionRecorder rec(bus_, "local-1");
  runner_.run(keys_and_close_while_output_waits(start(std::move(*t)), &rec, home_.path(), shell),
              std::chrono::seconds(120));
  EXPECT_FALSE(rec.lagged());
  EXPECT_EQ(rec.last_status(), status_event(SessionState::Closed));
}

// A job that reads no input, started from the shell in the background while the shell
// waits for it, so neither reads the terminal; `pid_file` gets the job's id. The cases
// put the terminal in raw mode first: then it takes no more input once its buffer is
// full, and a write waits (in line mode it would swallow the rest, a bell echoed for
// each byte).
asio::awaitable<pid_t> start_job_that_reads_nothing(session::CommandSender tx, SessionRecorder* rec,
                                                   std::string prefix, fs::path pid_file) {
  co_await type(tx, prefix + "sleep 1000 & echo $! > '" + pid_file.string() + "'; echo job-$((6*7)); wait\n");
  const bool started = co_await rec->until_output("job-42");
  EXPECT_TRUE(started) << rec->output();
  const pid_t pid = co_await pid_from(pid_file);
  co_return pid;
}

// Fills the session's queue with a paste of `count` writes of 512 KiB that nothing reads,
// then asks for the close ahead of the queue and waits for the session's end.
asio::awaitable<void> flood_then_close(session::CommandSender tx, std::shared_ptr<portforward::StopSignal> closer,
                                       SessionRecorder* rec, int count) {
  for (int i = 0; i < count; ++i) {
    SessionCommand w = SessionCommand::Write{std::vector<std::uint8_t>(512 << 10, 'x')};
    const bool queued = co_await quorvel::test::send(tx, std::move(w));
    EXPECT_TRUE(queued);
  }
  closer->stop();
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended) << "no final status after the close";
}

TEST_F(LocalSessionTest, CloseDropsQueuedInputAndEndsEverythingTheShellRuns) {
  struct Case {
    const char* what;
    std::string prefix;  // typed before the job
  };
  const Case cases[] = {
      {"the hang-up ends them", "stty raw -echo; "},
      // They ignore SIGHUP: only the kill after the grace ends them.
      {"killed after the grace", "stty raw -echo; trap '' HUP; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = spawn("/bin/sh");
    ASSERT_TRUE(t) << t.error();
    const pid_t shell = t->pid();
    SessionRecorder rec(bus_, "local-1");
    auto [tx, rx] = util::make_channel<SessionCommand>(runner_.executor(), session::kCommandQueueCapacity);
    session::SessionActor actor("local-1", std::move(rx), bus_.sender(), session::SessionTransport(std::move(*t)));
    auto closer = actor.close_signal();
    session::spawn_session_actor(runner_.executor(), std::move(actor));

    const pid_t job = runner_.run(start_job_that_reads_nothing(tx, &rec, c.prefix, home_.path() / "job.pid"));
    ASSERT_GT(job, 0);
    const auto before = quorvel::test::session_processes(shell);
    EXPECT_NE(std::find(before.begin(), before.end(), job), before.end());
    EXPECT_NE(std::find(before.begin(), before.end(), shell), before.end());
    // 30 MiB: one write stuck in the terminal, the rest waiting in the queue.
    runner_.run(flood_then_close(tx, closer, &rec, 60), std::chrono::seconds(120));
    EXPECT_EQ(rec.statuses(), std::vector<RecordedEvent>{status_event(SessionState::Closed)});
    // By the status, nothing of the session runs any more.
    EXPECT_EQ(quorvel::test::session_processes(shell), std::vector<pid_t>{});
    fs::remove(home_.path() / "job.pid");
  }
}

}  // namespace

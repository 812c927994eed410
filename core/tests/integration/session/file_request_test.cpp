// File requests and remote-access set-up of an SSH session run beside its terminal:
// against the loopback sshd whose `find` blocks for good on a listing of any directory
// named "hung" (a listing on a hung mount), whose `cat` of its standard input blocks
// while the test holds writes (a remote write that hangs) and whose `cat` of a file
// named "drip..." sends a byte every 100 ms, the terminal keeps echoing, other requests
// are answered, each request ends at its limit with its error, and closing the session
// answers every request it still held and ends the hung commands.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/sshd.hpp"
#include "fixtures/sshd_test.hpp"
#include "integration/session/session_harness.hpp"
#include "session/session_actor.hpp"
#include "support/async_run.hpp"
#include "util/oneshot.hpp"
#include "util/text.hpp"
#include "util/timeout.hpp"
#include "util/peer_limits.hpp"

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quorvel::core;
using quorvel::test::SessionRecorder;
using quorvel::test::Sshd;
using quorvel::test::status_event;
using session::SessionCommand;
using Listing = util::Expected<std::pair<std::string, std::vector<session::RemoteEntry>>>;
using Clock = std::chrono::steady_clock;

// One file per test process: test processes run side by side.
fs::path started_file() { return Sshd::user_home() / (".qfilereq-" + std::to_string(::getpid()) + ".pids"); }

// The pids of the hung commands started so far.
std::vector<pid_t> hung_pids() {
  std::vector<pid_t> out;
  std::ifstream in(started_file());
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

asio::awaitable<void> until_hung(std::size_t count) {
  while (hung_pids().size() < count) co_await util::sleep_for(std::chrono::milliseconds(20));
}

bool wait_process_gone(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, 60000);
  ::close(fd);
  return n == 1;
}

class FileRequestTest : public quorvel::test::SshdTest {
 protected:
  static void SetUpTestSuite() {
    if (!Sshd::available()) return;
    shims_ = quorvel::test::make_shims_dir("qfilereq");
    if (shims_.empty()) return;
    const auto rx = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
    std::ofstream(shims_ / "find") << "#!/bin/sh\n"
                                      "case \"$*\" in *-mindepth*) case \"$(pwd)\" in */hung)\n"
                                      "  echo $$ >> "
                                   << started_file().string()
                                   << "; exec cat fifo ;; esac ;; esac\n"
                                      "exec /usr/bin/find \"$@\"\n";
    fs::permissions(shims_ / "find", rx);
    std::ofstream(shims_ / "cat") << "#!/bin/sh\n"
                                     "if [ $# -eq 0 ] && [ -e "
                                  << hold_file().string() << " ]; then echo $$ >> " << started_file().string()
                                  << "; exec sleep 600; fi\n"
                                     "case \"$*\" in *drip*)\n"
                                     "  i=0; while [ $i -lt 600 ]; do printf x; sleep 0.1; i=$((i+1)); done; exit 0 ;;\n"
                                     "esac\n"
                                     "exec /bin/cat \"$@\"\n";
    fs::permissions(shims_ / "cat", rx);
    sshd_ = quorvel::test::start_sshd_with_shims(shims_);
  }
  static void TearDownTestSuite() { quorvel::test::stop_sshd_with_shims(sshd_, shims_); }
  void SetUp() override {
    SshdTest::SetUp();
    if (IsSkipped()) return;
    if (!sshd_) GTEST_SKIP() << "sshd fixture unavailable";
    fs::remove(started_file());
    char tmpl[] = "/tmp/qfilereq-dirXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::all);
    for (int i = 0; i < 4; ++i) {
      const auto hung = dir_ / std::to_string(i) / "hung";
      fs::create_directories(hung);
      ASSERT_EQ(::mkfifo((hung / "fifo").c_str(), 0666), 0);
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(started_file(), ec);
    fs::remove(hold_file(), ec);
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    // What a held set-up left of its env file.
    if (remote_port_ == 0) return;
    const std::string left = ".mcp-env-" + std::to_string(remote_port_) + ".";
    for (const auto& e : fs::directory_iterator(Sshd::user_home() / ".quorvel", ec)) {
      if (e.path().filename().string().rfind(left, 0) == 0) fs::remove(e.path(), ec);
    }
  }
  // While it exists, the shim `cat` of standard input never ends.
  static fs::path hold_file() { return shims_ / "hold-writes"; }

  // A session with `options`.
  quorvel::test::StartedActor start(ssh::ConnectOptions options) {
    ssh::ConnectPlan p;
    p.host = "127.0.0.1";
    p.port = sshd_->port();
    p.username = Sshd::user();
    p.auth = quorvel::test::ssh_password();
    p.cols = 80;
    p.rows = 24;
    return runner_.run(quorvel::test::start_ssh_actor(std::move(p), options, "ssh-f", bus_.sender(), std::nullopt));
  }
  // A session whose commands may hang far longer than the test runs.
  quorvel::test::StartedActor start() {
    auto options = opts();
    options.command_limit = std::chrono::minutes(10);
    return start(options);
  }
  std::string hung(int i) const { return (dir_ / std::to_string(i) / "hung").string(); }

  static inline fs::path shims_;
  static inline std::unique_ptr<Sshd> sshd_;
  fs::path dir_;
  uint16_t remote_port_ = 0;
  quorvel::test::AsyncRunner runner_{2};
  events::EventBus bus_;
};

asio::awaitable<util::OneshotReceiver<Listing>> ask_listing(session::CommandSender tx, std::string path) {
  auto [reply, answer] = util::make_oneshot<Listing>();
  SessionCommand list = SessionCommand::ListDirectory{std::move(path), std::move(reply)};
  const bool sent = co_await quorvel::test::send(std::move(tx), std::move(list));
  EXPECT_TRUE(sent);
  co_return std::move(answer);
}

// The time from a key typed into the shell to its echo.
asio::awaitable<Clock::duration> echo_time(session::CommandSender tx, SessionRecorder* rec, std::string marker) {
  const auto typed = Clock::now();
  co_await quorvel::test::type(std::move(tx), marker);
  const bool echoed = co_await rec->until_output(marker);
  EXPECT_TRUE(echoed) << rec->output();
  co_return Clock::now() - typed;
}

asio::awaitable<void> hang_then_close(session::CommandSender tx, SessionRecorder* rec, std::string hung,
                                      std::string plain, std::vector<double>* echo_ms) {
  const bool prompt = co_await rec->until_output("$ ");
  CO_ASSERT_TRUE(prompt);
  auto idle = co_await echo_time(tx, rec, "q1");
  echo_ms->push_back(std::chrono::duration<double, std::milli>(idle).count());

  auto pending = co_await ask_listing(tx, hung);
  co_await until_hung(1);
  // The terminal answers while the listing hangs.
  auto busy = co_await echo_time(tx, rec, "q2");
  echo_ms->push_back(std::chrono::duration<double, std::milli>(busy).count());
  co_await quorvel::test::type(tx, "\recho e$((6*7))\n");
  const bool ran = co_await rec->until_output("e42");
  EXPECT_TRUE(ran) << rec->output();
  // So does another file request.
  auto other = co_await ask_listing(tx, plain);
  auto listed = co_await other.wait();
  CO_ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->first, plain);
  EXPECT_EQ((*listed)->second.size(), 4u);

  SessionCommand close = SessionCommand::Close{};
  co_await quorvel::test::send(tx, std::move(close));
  auto answered = co_await pending.wait();
  CO_ASSERT_TRUE(answered);
  CO_ASSERT_FALSE(*answered);
  EXPECT_EQ(answered->error(), "세션이 종료되었습니다");
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended);
}

TEST_F(FileRequestTest, TerminalAndOtherRequestsGoOnWhileAListingHangsAndCloseEndsIt) {
  SessionRecorder rec(bus_, "ssh-f");
  auto s = start();
  ASSERT_TRUE(s.error.empty()) << s.error;
  std::vector<double> echo_ms;
  runner_.run(hang_then_close(s.tx, &rec, hung(0), dir_.string(), &echo_ms), std::chrono::seconds(120));
  EXPECT_EQ(rec.last_status(), status_event(events::SessionState::Closed));
  ASSERT_EQ(echo_ms.size(), 2u);
  std::printf("echo: %.1f ms idle, %.1f ms while a listing hangs\n", echo_ms[0], echo_ms[1]);
  RecordProperty("echo_ms_idle", std::to_string(echo_ms[0]));
  RecordProperty("echo_ms_listing_hangs", std::to_string(echo_ms[1]));
  const auto pids = hung_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(wait_process_gone(pids[0]));
}

asio::awaitable<void> fill_then_close(session::CommandSender tx, SessionRecorder* rec, std::vector<std::string> hung,
                                      std::string plain, std::vector<std::string>* answers) {
  const bool prompt = co_await rec->until_output("$ ");
  CO_ASSERT_TRUE(prompt);
  std::vector<util::OneshotReceiver<Listing>> pending;
  for (auto& h : hung) pending.push_back(co_await ask_listing(tx, h));
  co_await until_hung(hung.size());
  // Every one that runs hangs: these wait for a turn, up to the bound.
  for (std::size_t i = 0; i < peer::kWaitingFileRequests; ++i) pending.push_back(co_await ask_listing(tx, plain));
  auto refused = co_await ask_listing(tx, plain);
  auto over = co_await refused.wait();
  CO_ASSERT_TRUE(over);
  CO_ASSERT_FALSE(*over);
  answers->push_back(over->error());
  co_await quorvel::test::type(tx, "echo f$((6*7))\n");
  const bool ran = co_await rec->until_output("f42");
  EXPECT_TRUE(ran) << rec->output();

  SessionCommand close = SessionCommand::Close{};
  co_await quorvel::test::send(tx, std::move(close));
  for (auto& p : pending) {
    auto a = co_await p.wait();
    answers->push_back(!a ? "<" + a.error() + ">" : *a ? "<listed>" : a->error());
  }
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended);
}

TEST_F(FileRequestTest, RequestsPastTheWaitingBoundAreRefusedAndCloseAnswersEveryOther) {
  SessionRecorder rec(bus_, "ssh-f");
  auto s = start();
  ASSERT_TRUE(s.error.empty()) << s.error;
  std::vector<std::string> hung_dirs;
  for (std::size_t i = 0; i < peer::kRunningFileRequests; ++i) hung_dirs.push_back(hung(static_cast<int>(i)));
  std::vector<std::string> answers;
  runner_.run(fill_then_close(s.tx, &rec, hung_dirs, dir_.string(), &answers), std::chrono::seconds(120));
  const std::size_t held = peer::kRunningFileRequests + peer::kWaitingFileRequests;
  ASSERT_EQ(answers.size(), 1 + held);
  EXPECT_EQ(answers[0], "원격 파일 작업이 너무 많습니다 (대기 최대 64개)");
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i], "세션이 종료되었습니다") << i;
  EXPECT_EQ(rec.last_status(), status_event(events::SessionState::Closed));
  const auto pids = hung_pids();
  EXPECT_EQ(pids.size(), peer::kRunningFileRequests);
  for (pid_t p : pids) EXPECT_TRUE(wait_process_gone(p)) << p;
}

// A request's answer, taken by a task of its own so that the test can see whether it
// came yet.
template <class T>
struct Pending {
  std::atomic<bool> answered{false};
  util::Expected<T> value = util::unexpected(std::string("<no answer>"));
};

template <class T>
asio::awaitable<void> take_answer(util::OneshotReceiver<util::Expected<T>> answer, std::shared_ptr<Pending<T>> out) {
  auto got = co_await answer.wait();
  out->value = got ? std::move(*got) : util::Expected<T>(util::unexpected("<" + got.error() + ">"));
  out->answered = true;
}

template <class T>
asio::awaitable<util::Expected<T>> answer_of(std::shared_ptr<Pending<T>> p) {
  while (!p->answered) co_await util::sleep_for(std::chrono::milliseconds(20));
  co_return p->value;
}

template <class T>
asio::awaitable<std::shared_ptr<Pending<T>>> pending_answer(util::OneshotReceiver<util::Expected<T>> answer) {
  auto out = std::make_shared<Pending<T>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, take_answer<T>(std::move(answer), out), asio::detached);
  co_return out;
}

asio::awaitable<std::shared_ptr<Pending<uint32_t>>> ask_setup(session::CommandSender tx, uint16_t remote_port) {
  auto [reply, answer] = util::make_oneshot<util::Expected<uint32_t>>();
  SessionCommand setup = SessionCommand::SetupRemoteAccess{remote_port, 9, std::string("abc"), std::move(reply)};
  const bool sent = co_await quorvel::test::send(tx, std::move(setup));
  EXPECT_TRUE(sent);
  co_return co_await pending_answer<uint32_t>(std::move(answer));
}

// Nothing listens on 127.0.0.1:port.
bool connect_refused(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A set-up whose remote write hangs: the terminal echoes meanwhile; then either the
// command limit passes (the set-up fails, its forward is gone, the session goes on) or
// the session is closed (the set-up is answered, the session ends Closed).
asio::awaitable<void> held_setup(session::CommandSender tx, SessionRecorder* rec, uint16_t remote_port, bool close,
                                 util::Expected<uint32_t>* out) {
  const bool prompt = co_await rec->until_output("$ ");
  CO_ASSERT_TRUE(prompt);
  auto setup = co_await ask_setup(tx, remote_port);
  co_await until_hung(1);
  co_await quorvel::test::type(tx, "echo live-$((6*7))\n");
  const bool echoed = co_await rec->until_output("live-42");
  EXPECT_TRUE(echoed) << rec->output();
  EXPECT_FALSE(setup->answered) << "the set-up was answered before the terminal echoed";
  if (close) {
    SessionCommand c = SessionCommand::Close{};
    co_await quorvel::test::send(tx, std::move(c));
    *out = co_await answer_of(setup);
    const bool ended = co_await rec->until_end();
    EXPECT_TRUE(ended);
    co_return;
  }
  *out = co_await answer_of(setup);
  co_await quorvel::test::type(tx, "echo after-$((6*7))\n");
  const bool after = co_await rec->until_output("after-42");
  EXPECT_TRUE(after) << rec->output();
}

TEST_F(FileRequestTest, RemoteAccessSetupWhoseWriteHangsLeavesTheTerminalLiveAndEndsAtItsLimitOrAtClose) {
  struct Case {
    bool close;
    std::chrono::milliseconds limit;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {false, std::chrono::seconds(3),
       "환경변수/브릿지 스크립트 주입 실패: 원격 명령 실행 실패 (종료 코드 143): 시간 초과 (3초)"},
      {true, std::chrono::minutes(10), "세션이 종료되었습니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close ? "closed" : "limit");
    fs::remove(started_file());
    std::ofstream(hold_file()) << "held\n";
    remote_port_ = free_loopback_port();
    SessionRecorder rec(bus_, "ssh-f");
    auto options = opts();
    options.command_limit = c.limit;
    auto s = start(options);
    ASSERT_TRUE(s.error.empty()) << s.error;
    util::Expected<uint32_t> answer = util::unexpected(std::string("<not run>"));
    runner_.run(held_setup(s.tx, &rec, remote_port_, c.close, &answer), std::chrono::seconds(120));
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error(), c.answer);
    if (c.close) {
      // The forward goes with the connection, as the server gets to it.
      EXPECT_EQ(rec.last_status(), status_event(events::SessionState::Closed));
    } else {
      // The set-up took its forward back before it answered.
      EXPECT_TRUE(connect_refused(remote_port_));
      EXPECT_EQ(rec.final_count(), 0) << ::testing::PrintToString(rec.statuses());
      SessionCommand close = SessionCommand::Close{};
      EXPECT_TRUE(runner_.run(quorvel::test::send(s.tx, std::move(close))));
      EXPECT_TRUE(runner_.run(rec.until_end()));
    }
    const auto pids = hung_pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(wait_process_gone(pids[0]));
    fs::remove(hold_file());
  }
}

asio::awaitable<std::shared_ptr<Pending<session::FileContent>>> ask_read(session::CommandSender tx, std::string path) {
  auto [reply, answer] = util::make_oneshot<util::Expected<session::FileContent>>();
  SessionCommand read = SessionCommand::ReadRemoteFile{1 << 20, std::move(path), std::move(reply)};
  const bool sent = co_await quorvel::test::send(tx, std::move(read));
  EXPECT_TRUE(sent);
  co_return co_await pending_answer<session::FileContent>(std::move(answer));
}

// Reads that trickle a byte every 100 ms fill every running place, and each ends at the
// read limit; a listing asked meanwhile has places of its own and is answered while they
// still trickle.
asio::awaitable<void> dripping_reads(session::CommandSender tx, SessionRecorder* rec, std::string drip,
                                     std::string plain, std::vector<std::string>* answers) {
  const bool prompt = co_await rec->until_output("$ ");
  CO_ASSERT_TRUE(prompt);
  std::vector<std::shared_ptr<Pending<session::FileContent>>> reads;
  for (std::size_t i = 0; i < peer::kRunningFileRequests; ++i) reads.push_back(co_await ask_read(tx, drip));
  auto beside = co_await ask_listing(tx, plain);
  auto listed = co_await beside.wait();
  CO_ASSERT_TRUE(listed);
  answers->push_back(*listed ? "<listed>" : listed->error());
  std::size_t reads_done = 0;
  for (auto& r : reads) reads_done += r->answered ? 1 : 0;
  answers->push_back("<" + std::to_string(reads_done) + " reads answered>");
  for (auto& r : reads) {
    auto a = co_await answer_of(r);
    answers->push_back(a ? "<read " + std::to_string(a->size) + " bytes>" : a.error());
  }
}

TEST_F(FileRequestTest, ReadsThatTrickleEndAtTheReadLimitAndAListingDoesNotWaitBehindThem) {
  SessionRecorder rec(bus_, "ssh-f");
  auto options = opts();
  options.command_limit = std::chrono::seconds(2);  // never reached between two bytes
  options.read_limit = std::chrono::seconds(3);
  auto s = start(options);
  ASSERT_TRUE(s.error.empty()) << s.error;
  const auto drip = dir_ / "drip.txt";
  std::ofstream(drip) << "text\n";
  std::vector<std::string> answers;
  runner_.run(dripping_reads(s.tx, &rec, drip.string(), dir_.string(), &answers), std::chrono::seconds(120));
  ASSERT_EQ(answers.size(), peer::kRunningFileRequests + 2);
  EXPECT_EQ(answers[0], "<listed>");
  EXPECT_EQ(answers[1], "<0 reads answered>");
  for (std::size_t i = 2; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], "파일 읽기 실패: 원격 명령 실행 실패 (종료 코드 143): 시간 초과 (3초)") << i;
  }
}

asio::awaitable<std::shared_ptr<Pending<void>>> ask_write(session::CommandSender tx, std::string path) {
  auto [reply, answer] = util::make_oneshot<util::Expected<void>>();
  SessionCommand write = SessionCommand::WriteRemoteFile{std::move(path), {'x'}, std::move(reply)};
  const bool sent = co_await quorvel::test::send(tx, std::move(write));
  EXPECT_TRUE(sent);
  co_return co_await pending_answer<void>(std::move(answer));
}

asio::awaitable<bool> until_refused(uint16_t port) {
  for (int i = 0; i < 1500 && !connect_refused(port); ++i) co_await util::sleep_for(std::chrono::milliseconds(20));
  co_return connect_refused(port);
}

// A forward set up; then writes that hang fill the running places and the waiting ones:
// a set-up past the bound is refused with its own text, and a teardown past it still
// takes the forward down.
asio::awaitable<void> access_past_the_bound(session::CommandSender tx, SessionRecorder* rec, uint16_t remote_port,
                                            fs::path hold, std::string target, std::vector<std::string>* answers) {
  const bool prompt = co_await rec->until_output("$ ");
  CO_ASSERT_TRUE(prompt);
  auto first = co_await ask_setup(tx, remote_port);
  auto bound = co_await answer_of(first);
  EXPECT_TRUE(bound) << bound.error();
  CO_ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, remote_port);
  EXPECT_FALSE(connect_refused(remote_port));

  std::ofstream(hold) << "held\n";
  std::vector<std::shared_ptr<Pending<void>>> writes;
  for (std::size_t i = 0; i < peer::kRunningFileRequests; ++i) writes.push_back(co_await ask_write(tx, target));
  co_await until_hung(peer::kRunningFileRequests);
  for (std::size_t i = 0; i < peer::kWaitingFileRequests; ++i) writes.push_back(co_await ask_write(tx, target));
  auto second = co_await ask_setup(tx, 0);
  auto refused = co_await answer_of(second);
  answers->push_back(refused ? "<set up>" : refused.error());
  SessionCommand teardown = SessionCommand::TeardownRemoteAccess{remote_port};
  co_await quorvel::test::send(tx, std::move(teardown));
  const bool gone = co_await until_refused(remote_port);
  answers->push_back(gone ? "<forward gone>" : "<forward still there>");
  // The terminal still answers, and every write is still held.
  co_await quorvel::test::type(tx, "echo bound-$((6*7))\n");
  const bool echoed = co_await rec->until_output("bound-42");
  EXPECT_TRUE(echoed) << rec->output();
  std::size_t answered = 0;
  for (auto& w : writes) answered += w->answered ? 1 : 0;
  EXPECT_EQ(answered, 0u);

  SessionCommand close = SessionCommand::Close{};
  co_await quorvel::test::send(tx, std::move(close));
  for (auto& w : writes) {
    auto a = co_await answer_of(w);
    EXPECT_FALSE(a);
  }
  const bool ended = co_await rec->until_end();
  EXPECT_TRUE(ended);
}

TEST_F(FileRequestTest, RemoteAccessPastTheWaitingBoundHasItsOwnTextAndATeardownStillTakesTheForwardDown) {
  SessionRecorder rec(bus_, "ssh-f");
  auto s = start();
  ASSERT_TRUE(s.error.empty()) << s.error;
  remote_port_ = free_loopback_port();
  std::vector<std::string> answers;
  runner_.run(access_past_the_bound(s.tx, &rec, remote_port_, hold_file(), (dir_ / "written").string(), &answers),
              std::chrono::seconds(120));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "원격 접근 요청이 너무 많습니다 (대기 최대 64개)");
  EXPECT_EQ(answers[1], "<forward gone>");
  EXPECT_EQ(rec.last_status(), status_event(events::SessionState::Closed));
  const auto pids = hung_pids();
  EXPECT_EQ(pids.size(), peer::kRunningFileRequests);
  for (pid_t p : pids) EXPECT_TRUE(wait_process_gone(p)) << p;
}

// Listing paths around the bound: past it refused here with its own text, within it
// sent (a path whose quoting makes the command too long is refused as such), and the
// session goes on either way.
asio::awaitable<void> long_paths(session::CommandSender tx, SessionRecorder* rec, std::vector<std::string> paths,
                                 std::vector<std::string>* answers) {
  const bool prompt = co_await rec->until_output("$ ");
  CO_ASSERT_TRUE(prompt);
  for (auto& p : paths) {
    auto asked = co_await ask_listing(tx, p);
    auto listed = co_await asked.wait();
    CO_ASSERT_TRUE(listed);
    answers->push_back(*listed ? "<listed>" : listed->error());
  }
  co_await quorvel::test::type(tx, "echo paths-$((6*7))\n");
  const bool echoed = co_await rec->until_output("paths-42");
  EXPECT_TRUE(echoed) << rec->output();
}

TEST_F(FileRequestTest, ListingPathsPastTheBoundAreRefusedBeforeTheyReachTheServer) {
  SessionRecorder rec(bus_, "ssh-f");
  auto s = start();
  ASSERT_TRUE(s.error.empty()) << s.error;
  const std::size_t bound = peer::kListingPathBytes;
  const std::string at_bound = "/" + std::string(bound - 1, 'a');
  const auto refused = [bound](std::size_t n) {
    return fmt::format("경로가 너무 깁니다 ({} 바이트, 최대 {} 바이트)", n, bound);
  };
  // The answer, or how it starts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Sent: the server says it cannot go there (no directory of that name).
      {at_bound, "원격 명령 실행 실패 (종료 코드 "},
      {at_bound + "a", refused(bound + 1)},
      {std::string(85 * 1024, 'a'), refused(85 * 1024)},
      // Three times over past the longest packet sshd takes: it would drop the connection.
      {std::string(96 * 1024, 'a'), refused(96 * 1024)},
      // Each quote becomes four characters, three times over: within the bound, but
      // past the command line the server takes.
      {std::string(bound, '\''), "SSH 프로토콜 오류: 원격 명령이 너무 깁니다 ("},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.first);
  std::vector<std::string> answers;
  runner_.run(long_paths(s.tx, &rec, paths, &answers), std::chrono::seconds(120));
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i].rfind(cases[i].second, 0), 0u) << i << ": " << answers[i];
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(answers[i], cases[i].second) << i;
  // Neither a reconnect nor an end: the connection stayed.
  EXPECT_TRUE(rec.statuses().empty()) << ::testing::PrintToString(rec.statuses());
}

}  // namespace

#include "mcp/transport/stdio.hpp"
#include "util/utf8.hpp"

#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/process_probe.hpp"
#include "util/peer_limits.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace asio = boost::asio;
using namespace quorvel::core::mcp;
namespace peer = quorvel::core::peer;
using transport::StdioOptions;
using transport::StdioTransport;
using transport::StdioTransportError;
using nlohmann::json;
using quorvel::test::AsyncRunner;
using quorvel::test::LogCapture;
using Result = quorvel::core::util::Expected<types::JsonRpcResponse, StdioTransportError>;

namespace {

const std::string kPeer = std::string(QUORVEL_FIXTURES_DIR) + "/stdio_peer.py";
const std::vector<std::string> kTargets = {"quorvel_core::mcp::transport::stdio", "mcp_server_stderr"};

StdioTransport start(AsyncRunner& rt, std::vector<std::string> extra = {}, StdioOptions o = {}) {
  std::vector<std::string> args{kPeer};
  for (auto& e : extra) args.push_back(e);
  auto t = StdioTransport::spawn(rt.executor(), "python3", args, {}, o);
  if (!t) throw std::runtime_error(t.error().display());
  return std::move(*t);
}

asio::awaitable<Result> call(StdioTransport* t, int64_t id, std::string method, json params) {
  auto req = types::JsonRpcRequest::make(id, std::move(method), std::move(params));
  auto r = co_await t->send_request(std::move(req));
  co_return r;
}

asio::awaitable<std::pair<Result, Result>> call_two(StdioTransport* t, int64_t id1, std::string m1, json p1, int64_t id2,
                                                    std::string m2, json p2) {
  using namespace asio::experimental::awaitable_operators;
  auto a = call(t, id1, std::move(m1), std::move(p1));
  auto b = call(t, id2, std::move(m2), std::move(p2));
  auto both = std::move(a) && std::move(b);
  auto [ra, rb] = co_await std::move(both);
  co_return std::pair<Result, Result>{std::move(ra), std::move(rb)};
}

}  // namespace

TEST(StdioTransport, AnswersAreMatchedByIdWhateverTheirOrder) {
  AsyncRunner rt;
  auto t = start(rt);
  auto [slow, fast] =
      rt.run(call_two(&t, 1, "sleep", json{{"ms", 300}}, 2, "sleep", json{{"ms", 10}}));
  ASSERT_TRUE(slow) << slow.error().display();
  ASSERT_TRUE(fast) << fast.error().display();
  EXPECT_EQ(slow->result->at("slept"), 300);
  EXPECT_EQ(fast->result->at("slept"), 10);
  EXPECT_EQ(slow->id, types::JsonRpcId(int64_t{1}));
}

TEST(StdioTransport, LinesThatAreNoMessagesAreLoggedAndSkipped) {
  LogCapture cap(kTargets);
  AsyncRunner rt;
  auto t = start(rt);
  struct Case {
    const char* method;
    const char* log;
  } cases[] = {
      {"garbage", "DEBUG quorvel_core::mcp::transport::stdio: MCP 서버로부터 알 수 없는 메시지 수신 line=this is not json"},
      {"unknown_id", "DEBUG quorvel_core::mcp::transport::stdio: 매칭되지 않는 응답 수신 id=987654"},
      {"padded", nullptr},
  };
  int64_t id = 1;
  for (const auto& c : cases) {
    auto r = rt.run(call(&t, id++, c.method, json::object()));
    ASSERT_TRUE(r) << c.method << ": " << r.error().display();
    EXPECT_EQ(r->result->at("ok"), true) << c.method;
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << c.method;
    }
  }
}

// A long line that is no message is logged as an excerpt, not whole.
TEST(StdioTransport, ALongLineThatIsNoMessageIsLoggedAsAnExcerpt) {
  LogCapture cap(kTargets);
  AsyncRunner rt;
  auto t = start(rt);
  auto r = rt.run(call(&t, 1, "garbage", json{{"bytes", 256 * 1024}}));
  ASSERT_TRUE(r) << r.error().display();
  const std::string kept(peer::kErrorExcerptBytes, 'x');
  auto lines = cap.matching({"DEBUG quorvel_core::mcp::transport::stdio: MCP 서버로부터 알 수 없는 메시지 수신"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("line=" + kept + std::string(quorvel::core::util::kExcerptCut)), std::string::npos);
  EXPECT_LT(lines[0].size(), kept.size() + 256);
}

TEST(StdioTransport, LinesArrivingOneByteAtATimeReadAsWholeLines) {
  LogCapture cap(kTargets);
  AsyncRunner rt;
  auto t = start(rt);
  auto r = rt.run(call(&t, 41, "dribble", json::object()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->id, types::JsonRpcId(int64_t{41}));
  EXPECT_EQ(r->result->at("text"), "한글 ok");
  EXPECT_TRUE(cap.contains("DEBUG quorvel_core::mcp::transport::stdio: MCP 서버로부터 알 수 없는 메시지 수신 line=booting 한"));
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::transport::stdio: MCP 서버 알림 수신 method=notifications/message"));
  // A second request still works: the reader kept its place in the stream.
  auto again = rt.run(call(&t, 42, "echo", json{{"n", 1}}));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->result->at("params").at("n"), 1);
}

TEST(StdioTransport, StringIdDoesNotAnswerIntegerIdAndTimeoutLeavesNoPendingEntry) {
  LogCapture cap(kTargets);
  AsyncRunner rt;
  auto t = start(rt, {}, StdioOptions{std::chrono::milliseconds(500), std::chrono::seconds(5)});
  // Waits out the interpreter's start before timing anything.
  for (int i = 0; i < 20 && !rt.run(call(&t, 100 + i, "hello", json::object())); ++i) {
  }
  auto r = rt.run(call(&t, 5, "string_id", json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "응답 대기 타임아웃");
  EXPECT_TRUE(cap.contains("매칭되지 않는 응답 수신 id=\"5\""));
  // Also a server that stays silent: its request is forgotten after the limit.
  auto silent = rt.run(call(&t, 6, "silent", json::object()));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, StdioTransportError::Kind::Timeout);
  EXPECT_EQ(rt.run(t.pending_count()), 0u);
  // The transport still works afterwards (a retry only if a loaded machine let one
  // answer miss the short limit).
  auto ok = rt.run(call(&t, 7, "hello", json{{"x", 1}}));
  for (int i = 0; i < 20 && !ok && ok.error().kind == StdioTransportError::Kind::Timeout; ++i) {
    ok = rt.run(call(&t, 200 + i, "hello", json{{"x", 1}}));
  }
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->result->at("method"), "hello");
}

TEST(StdioTransport, ServerRequestsAreAnsweredAndNeverTakenAsResponses) {
  AsyncRunner rt;
  auto t = start(rt);
  // The peer asks the client with the very id of the pending request.
  auto roots = rt.run(call(&t, 1, "roots", json::object()));
  ASSERT_TRUE(roots) << roots.error().display();
  EXPECT_EQ(roots->result->at("client_said"), json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"roots":[]}})"));
  auto other = rt.run(call(&t, 2, "ping_client", json::object()));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->result->at("client_said").at("error"),
            json::parse(R"({"code":-32601,"message":"Method not found: sampling/createMessage"})"));
}

TEST(StdioTransport, ReusedIdFailsTheEarlierCaller) {
  AsyncRunner rt;
  auto t = start(rt);
  auto [first, second] = rt.run(call_two(&t, 1, "sleep", json{{"ms", 200}}, 1, "sleep", json{{"ms", 400}}));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "연결이 닫혔습니다");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->result->at("slept"), 200);  // the first answer carrying id 1
}

TEST(StdioTransport, NotificationsReachTheServer) {
  AsyncRunner rt;
  auto t = start(rt);
  auto n = types::JsonRpcNotification::make("notifications/initialized", std::nullopt);
  auto sent = rt.run(t.send_notification(std::move(n)));
  ASSERT_TRUE(sent);
  auto seen = rt.run(call(&t, 1, "seen", json::object()));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->result->at("seen"), json::array({"notifications/initialized"}));
}

TEST(StdioTransport, StderrFloodOfInvalidUtf8DoesNotStallTheServer) {
  LogCapture cap(kTargets);
  AsyncRunner rt;
  auto t = start(rt);
  auto r = rt.run(call(&t, 1, "stderr_flood", json::object()), std::chrono::seconds(20));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(cap.contains("DEBUG mcp_server_stderr: \xEF\xBF\xBD\xEF\xBF\xBD noise"));
}

TEST(StdioTransport, InvalidUtf8OnStdoutEndsTheLoop) {
  LogCapture cap(kTargets);
  AsyncRunner rt;
  auto t = start(rt);
  auto r = rt.run(call(&t, 1, "invalid_utf8", json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "연결이 닫혔습니다");
  EXPECT_FALSE(cap.matching({"ERROR quorvel_core::mcp::transport::stdio: MCP 서버 stdout 읽기 실패"}).empty());
  auto later = rt.run(call(&t, 2, "hello", json::object()));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, StdioTransportError::Kind::ConnectionClosed);
}

TEST(StdioTransport, RequestsStillQueuedWhenTheLoopEndsFailAtOnce) {
  AsyncRunner rt;
  // A request limit far beyond the bound below: a request left behind in the queue when
  // the loop ends would only fail by that limit.
  auto t = start(rt, {}, StdioOptions{std::chrono::seconds(300), std::chrono::milliseconds(300)});
  for (int i = 0; i < 20 && !rt.run(call(&t, 100 + i, "hello", json::object())); ++i) {
  }
  // The server stops reading: the pipe fills, the loop blocks on its write and the
  // later requests wait in the queue; then the server's output ends the loop.
  std::vector<std::future<Result>> calls;
  calls.push_back(asio::co_spawn(rt.context(), call(&t, 1, "stall", json{{"ms", 1500}}), asio::use_future));
  const std::string padding(8192, 'x');
  for (int64_t id = 2; id <= 41; ++id) {
    calls.push_back(asio::co_spawn(rt.context(), call(&t, id, "silent", json{{"pad", padding}}), asio::use_future));
  }
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StdioTransportError::Kind::ConnectionClosed);
  }
  EXPECT_EQ(rt.run(t.pending_count()), 0u);
}

TEST(StdioTransport, ServerExitingOnItsOwnFailsWaitingAndLaterRequests) {
  LogCapture cap(kTargets);
  AsyncRunner rt;
  auto t = start(rt);
  auto [waiting, exiting] = rt.run(call_two(&t, 1, "silent", json::object(), 2, "exit", json{{"code", 0}}));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().display(), "연결이 닫혔습니다");
  ASSERT_FALSE(exiting);
  auto later = rt.run(call(&t, 3, "hello", json::object()));
  EXPECT_EQ(later.error().display(), "연결이 닫혔습니다");
  auto lines = cap.lines();
  auto pos = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  long eof = pos("MCP 서버 stdout EOF"), closed = pos("stdout 채널 닫힘, I/O 루프 종료"), ended = pos("stdio I/O 루프 종료");
  ASSERT_GE(eof, 0);
  EXPECT_LT(eof, closed);
  EXPECT_LT(closed, ended);
}

TEST(StdioTransport, ShutdownWaitsForANormalExitAndKillsAServerThatIgnoresClosedStdin) {
  LogCapture cap(kTargets);
  AsyncRunner rt;
  {
    auto t = start(rt, {"--exit-code", "7"});
    rt.run(t.shutdown());
    EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::transport::stdio: MCP 서버 프로세스 정상 종료 exit_code=7"));
    // The loop ends on whichever it sees first, the closed request channel or the
    // child's stdout EOF, and may log it after the exit was seen.
    EXPECT_TRUE(cap.wait_for("stdio I/O 루프 종료"));
  }
  {
    // The injected grace: a shutdown that waited for the child (which never exits by
    // itself) would outlast the runner's bound and throw.
    auto t = start(rt, {"--ignore-stdin-close"}, StdioOptions{std::chrono::seconds(30), std::chrono::milliseconds(300)});
    pid_t pid = t.pid();
    rt.run(t.shutdown(), std::chrono::seconds(20));
    EXPECT_TRUE(cap.contains("WARN quorvel_core::mcp::transport::stdio: MCP 서버가 5초 내에 종료되지 않아 강제 종료"));
    EXPECT_TRUE(quorvel::test::process_gone(pid));
  }
}

TEST(StdioTransport, DroppingTheTransportKillsTheChild) {
  AsyncRunner rt;
  pid_t pid;
  {
    auto t = start(rt, {"--ignore-stdin-close"});
    pid = t.pid();
  }
  EXPECT_TRUE(quorvel::test::process_gone(pid));
}

TEST(StdioTransport, MissingCommandIsASpawnError) {
  LogCapture cap(kTargets);
  AsyncRunner rt;
  auto t = StdioTransport::spawn(rt.executor(), "qv-no-such-program", {"x"}, {}, {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "프로세스 시작 실패: qv-no-such-program: No such file or directory");
  EXPECT_TRUE(cap.contains("INFO quorvel_core::mcp::transport::stdio: MCP 서버 프로세스 시작 command=qv-no-such-program args=[\"x\"]"));
}

namespace {

// Reaped: not even a zombie is left (kill(pid, 0) still succeeds on a zombie).
bool stdio_child_reaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// The owner hears at once of a server that went, and the child is reaped without a
// shutdown; a shutdown afterwards is quick and quiet.
TEST(StdioTransport, AServerThatExitsIsReportedAndReapedWithoutAShutdown) {
  AsyncRunner rt;
  auto t = start(rt);
  const pid_t pid = t.pid();
  std::promise<void> ended;
  t.on_end([&ended] { ended.set_value(); });
  auto r = rt.run(call(&t, 1, "exit", json{{"code", 3}}));
  EXPECT_EQ(r.error().display(), "연결이 닫혔습니다");
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_TRUE(stdio_child_reaped(pid, std::chrono::seconds(1)));
  const auto started = std::chrono::steady_clock::now();
  rt.run(t.shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // A hook given after the end runs at once.
  std::promise<void> late;
  t.on_end([&late] { late.set_value(); });
  EXPECT_EQ(late.get_future().wait_for(std::chrono::seconds(1)), std::future_status::ready);
}

namespace {

// How far the flood below may raise the resident set. The queue itself stops at 1 MiB;
// the rest is what the requests read meanwhile used and freed, which the address
// sanitizer's quarantine keeps resident (about 45 MiB measured). Without the queue's
// bound the same flood grew it by over 200 MiB before the call's time-out.
constexpr long kFloodGrowthBoundKb = 96 * 1024;

}  // namespace

// A server that floods its own requests and never reads its stdin: the answers queued
// for it stop at the bound, the transport ends with the connection's error, the child is
// gone, and this process's memory grows by no more than a stated bound meanwhile.
TEST(StdioTransport, AnswersToAServerThatDoesNotReadAreBoundedAndEndTheTransport) {
  LogCapture cap(kTargets);
  AsyncRunner rt;
  auto t = start(rt);
  const pid_t pid = t.pid();
  std::promise<void> ended;
  t.on_end([&ended] { ended.set_value(); });
  // The peak read after the flood is the flood's.
  const long before = quorvel::test::reset_peak_kb();
  auto r = rt.run(call(&t, 1, "flood", json::object()), std::chrono::seconds(60));
  const long peak = quorvel::test::status_kb(0, "VmHWM");
  ASSERT_GT(before, 0);
  std::printf("flood: peak resident %ld kB over %ld kB before\n", peak - before, before);
  EXPECT_LT(peak - before, kFloodGrowthBoundKb) << "peak " << peak << " kB, before " << before << " kB";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "연결이 닫혔습니다");
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto over = cap.matching({"ERROR quorvel_core::mcp::transport::stdio: MCP 서버가 stdin을 읽지 않아 연결을 끊음"});
  ASSERT_EQ(over.size(), 1u);
  // What was queued when it ended: at most the bound (plus nothing more than one answer).
  const auto at = over[0].find("queued_bytes=");
  ASSERT_NE(at, std::string::npos);
  const auto queued = std::stoull(over[0].substr(at + 13));
  EXPECT_LE(queued, peer::kQueuedAnswerBytes);
  EXPECT_GT(queued, peer::kQueuedAnswerBytes / 2);
  EXPECT_TRUE(stdio_child_reaped(pid, std::chrono::seconds(10)));
  auto later = rt.run(call(&t, 2, "hello", json::object()));
  EXPECT_EQ(later.error().display(), "연결이 닫혔습니다");
}

namespace {

asio::awaitable<quorvel::core::util::Expected<std::string, StdioTransportError>> call_text(StdioTransport* t, int64_t id,
                                                                                        std::string method, json params) {
  auto req = types::JsonRpcRequest::make(id, std::move(method), std::move(params));
  auto r = co_await t->send_request_text(std::move(req));
  co_return r;
}

}  // namespace

// Taken as text, an answer is found by the same rules as a parsed one: the server's own
// request with the same id is no answer, nor is a line with another id or a string id,
// and a line wrapped in white space or written a byte at a time is one.
TEST(StdioTransport, AnAnswerTakenAsTextIsTheAnswerAParsedOneWouldBe) {
  AsyncRunner rt;
  auto t = start(rt);
  int64_t id = 100;
  for (const char* method : {"echo", "roots", "garbage", "unknown_id", "padded", "dribble", "sleep"}) {
    SCOPED_TRACE(method);
    const json params = json{{"ms", 5}, {"m", method}};
    auto parsed = rt.run(call(&t, ++id, method, params));
    auto text = rt.run(call_text(&t, ++id, method, params));
    ASSERT_TRUE(parsed) << parsed.error().display();
    ASSERT_TRUE(text) << text.error().display();
    auto read = quorvel::core::util::json::read<types::JsonRpcResponse>(*text);
    ASSERT_TRUE(read) << read.error() << ": " << *text;
    EXPECT_EQ(read->id, types::JsonRpcId(id));
    // "roots" answers with the client's answer to its own request, which carries that id.
    auto strip = [](std::optional<json> r) {
      if (r && r->contains("client_said")) (*r)["client_said"].erase("id");
      return r;
    };
    EXPECT_EQ(strip(read->result), strip(parsed->result));
  }
  // An id the server turns into a string answers neither way.
  StdioOptions quick;
  quick.request_timeout = std::chrono::milliseconds(300);
  auto q = start(rt, {}, quick);
  auto text = rt.run(call_text(&q, 5, "string_id", json::object()));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "응답 대기 타임아웃");
  EXPECT_EQ(rt.run(q.pending_count()), 0u);
}

// A line past the cap ends the transport with a log line naming the cap; every request
// waiting fails, taken as text or not. A line within it is read whole.
TEST(StdioTransport, ALinePastTheCapEndsTheTransportAndSaysSo) {
  LogCapture cap(kTargets);
  AsyncRunner rt;
  StdioOptions o;
  o.max_line = 256 * 1024;
  for (bool as_text : {false, true}) {
    SCOPED_TRACE(as_text ? "as text" : "parsed");
    auto t = start(rt, {}, o);
    std::promise<void> ended;
    t.on_end([&ended] { ended.set_value(); });
    auto within = rt.run(call(&t, 1, "long", json{{"bytes", 200 * 1024}}));
    ASSERT_TRUE(within) << within.error().display();
    EXPECT_EQ(within->result->at("text").get<std::string>().size(), 200u * 1024);
    std::string error;
    if (as_text) {
      auto r = rt.run(call_text(&t, 2, "long", json{{"bytes", 300 * 1024}}));
      ASSERT_FALSE(r);
      error = r.error().display();
    } else {
      auto r = rt.run(call(&t, 2, "long", json{{"bytes", 300 * 1024}}));
      ASSERT_FALSE(r);
      error = r.error().display();
    }
    EXPECT_EQ(error, "연결이 닫혔습니다");
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  auto lines = cap.matching({"ERROR quorvel_core::mcp::transport::stdio: MCP 서버 stdout 읽기 실패"});
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("error=" + transport::stdio_text::line_too_long(256 * 1024)), std::string::npos) << l;
  }
}

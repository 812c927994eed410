// The "system" server: catalogue, local time, environment and real child processes.
#include "mcp/builtin/system.hpp"

#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/timeout.hpp"
#include "util/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

namespace asio = boost::asio;
using namespace quorvel::core::mcp;
using namespace quorvel::core::mcp::builtin;
using quorvel::test::AsyncRunner;

namespace {

// Builds a tool's argument map from JSON text. The text must be an object, because its items are
// walked right after the parse.
ToolArguments system_args(std::string_view json_text) {
  auto v = quorvel::core::util::json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  ToolArguments out;
  for (auto& [k, val] : v->items()) out.emplace(k, val);
  return out;
}

// The text of a result, or the display text of an error.
struct SystemOutcome {
  std::string text;
  // Set for a delivered result that reports trouble, such as a non-zero exit code or a time-out.
  // It stays false when failed is set.
  bool is_error = false;
  bool failed = false;  // a BuiltinHandlerError
};

// Folds the two error channels into one struct: a handler error gives its display text, a result
// gives its first content item. That item must exist and be text, otherwise at() or std::get
// throws.
SystemOutcome outcome_of(const ToolOutcome& r) {
  if (!r) return {r.error().display(), false, true};
  return {std::get<types::TextContent>(r->content.at(0)).text, r->isError, false};
}

// The parameters are taken by value so that the coroutine frame owns the handler and arguments
// while suspended. A reference could dangle once the caller's statement has ended.
asio::awaitable<SystemOutcome> call(std::shared_ptr<SystemHandler> h, std::string tool, ToolArguments args) {
  auto op = h->call_tool(std::move(tool), std::move(args));
  ToolOutcome r = co_await std::move(op);
  co_return outcome_of(r);
}

// Runs one call to its end on a runner and handler of its own. The 60 s cap lies above the tool's
// default limit of 30 s, so a call can reach its own time-out first.
SystemOutcome run_tool(std::string tool, std::string_view args_json) {
  AsyncRunner rt;
  auto h = std::make_shared<SystemHandler>();
  return rt.run(call(h, std::move(tool), system_args(args_json)), std::chrono::seconds(60));
}

// Sets a variable for one scope and puts the former state back at its end. A null value removes
// the variable, while "" sets it to empty. The environment belongs to the whole process, so the
// change is visible to handlers and child processes started meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, because the pointer from getenv may not survive the setenv or
    // unsetenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Guards on the same name nest: destroyed in reverse order, each restores what it found, and the
  // outermost brings back the original.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty means the variable did not exist, which differs from having existed with an empty value.
  std::optional<std::string> old_;
};

// Used mostly with "가", which is one character but three bytes, so a limit counted in bytes would
// show up.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Polls /proc instead of sending signal 0, because a zombie still has an entry there. True
// therefore means that the process was reaped, not just that it died.
bool proc_entry_gone(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits for the trailing newline that echo writes, so a file that is still empty or half written
// is not parsed. Returns -1 at the limit. Callers must check for a positive value before using it,
// since kill with -1 addresses every process it may signal.
pid_t read_pid(const std::filesystem::path& file, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::string t = quorvel::test::read_text(file);
    if (!t.empty() && t.back() == '\n') return static_cast<pid_t>(std::stol(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace

TEST(SystemServer, DescribesItselfAndItsThreeTools) {
  SystemHandler h;
  EXPECT_EQ(h.id(), "system");
  EXPECT_EQ(quorvel::core::util::json::write(h.server_info()),
            R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},)"
            R"x("serverInfo":{"name":"System Tools (내장)","version":"0.2.13"},)x"
            R"("instructions":"Quorvel 내장 시스템 유틸리티 MCP 서버"})");
  // The tools are compared by position below, so their order is part of what is checked. The size
  // assertion comes first to keep the indexing in range.
  auto tools = h.list_tools();
  ASSERT_EQ(tools.size(), 3u);
  const char* expected[] = {
      R"({"name":"system_time","description":"현재 시각 및 타임존 정보 조회",)"
      R"("inputSchema":{"properties":{},"type":"object"},)"
      R"("annotations":{"title":"현재 시각","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})",
      R"({"name":"system_env","description":"환경변수 조회",)"
      R"("inputSchema":{"properties":{"name":{"description":"환경변수 이름","type":"string"}},"required":["name"],"type":"object"},)"
      R"("annotations":{"title":"환경변수 조회","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})",
      R"({"name":"system_exec","description":"로컬 명령 실행",)"
      R"("inputSchema":{"properties":{"args":{"description":"명령 인자 목록","items":{"type":"string"},"type":"array"},)"
      R"("command":{"description":"실행할 명령","type":"string"},)"
      R"x("timeout_secs":{"default":30,"description":"타임아웃 (초, 기본 30)","type":"integer"}},)x"
      R"("required":["command"],"type":"object"},)"
      R"("annotations":{"title":"명령 실행","readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}})",
  };
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(quorvel::core::util::json::write(tools[i]), expected[i]);
  // Tool names are matched with case: a capital S is enough to make the tool unknown.
  EXPECT_EQ(run_tool("System_time", "{}").text, "알 수 없는 도구: System_time");
  EXPECT_EQ(run_tool("system_shell", "{}").text, "알 수 없는 도구: system_shell");
}

TEST(SystemServer, TimeTextInTheSystemZone) {
  using namespace std::chrono;
  // 2024-03-05 06:07:08 UTC
  const sys_seconds base{seconds{1709618828}};
  // sub is added to the base instant to test the fraction of a second, and tz is a POSIX TZ
  // string.
  struct Case {
    const char* tz;
    nanoseconds sub;
    std::string iso, readable, zone;
  };
  // The ISO fraction has 0, 3, 6 or 9 digits, as few as hold the value: 5 ns prints as .000000005.
  // POSIX offsets count westward, so EST5 is -05:00 and KST-9 is +09:00. With XYZ-5:30:15 the
  // clock shows 06:07:08 plus 5:30:15, that is 11:37:23. The ISO offset leaves out those 15
  // seconds, while the zone line keeps them once.
  const Case cases[] = {
      {"UTC0", nanoseconds{0}, "2024-03-05T06:07:08+00:00", "2024년 03월 05일 06시 07분 08초", "+00:00 (UTC+00:00)"},
      {"UTC0", milliseconds{123}, "2024-03-05T06:07:08.123+00:00", "2024년 03월 05일 06시 07분 08초",
       "+00:00 (UTC+00:00)"},
      {"UTC0", microseconds{123456}, "2024-03-05T06:07:08.123456+00:00", "2024년 03월 05일 06시 07분 08초",
       "+00:00 (UTC+00:00)"},
      {"UTC0", nanoseconds{5}, "2024-03-05T06:07:08.000000005+00:00", "2024년 03월 05일 06시 07분 08초",
       "+00:00 (UTC+00:00)"},
      {"EST5", nanoseconds{0}, "2024-03-05T01:07:08-05:00", "2024년 03월 05일 01시 07분 08초", "-05:00 (UTC-05:00)"},
      {"KST-9", nanoseconds{0}, "2024-03-05T15:07:08+09:00", "2024년 03월 05일 15시 07분 08초", "+09:00 (UTC+09:00)"},
      {"XYZ-5:30:15", nanoseconds{0}, "2024-03-05T11:37:23+05:30", "2024년 03월 05일 11시 37분 23초",
       "+05:30:15 (UTC+05:30)"},
  };
  for (const auto& c : cases) {
    // The guard lives for one round, so time_text has to look at TZ on each call instead of using
    // a zone cached earlier.
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(SystemHandler::time_text(base + c.sub),
              "현재 시각:\n  ISO 8601: " + c.iso + "\n  읽기 쉬운 형식: " + c.readable + "\n  타임존: " + c.zone)
        << c.tz;
  }
  // Daylight saving time in force at the instant (a July date under US Eastern rules).
  ScopedEnv tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
  // The instant is in early July 2024, between the second Sunday of March and the first Sunday of
  // November named by the rule. The offset must therefore be -04:00, not the standard -05:00.
  EXPECT_NE(SystemHandler::time_text(sys_seconds{seconds{1720000000}}).find("-04:00 (UTC-04:00)"), std::string::npos);
  ScopedEnv utc("TZ", "UTC0");
  // This call reads the real clock, so just the fixed parts of the text can be compared. The
  // unknown argument has to be ignored.
  auto live = run_tool("system_time", R"({"ignored":1})");
  EXPECT_FALSE(live.is_error);
  EXPECT_EQ(live.text.rfind("현재 시각:\n  ISO 8601: ", 0), 0u);
  EXPECT_NE(live.text.find("\n  타임존: +00:00 (UTC+00:00)"), std::string::npos);
}

TEST(SystemServer, EnvironmentVariables) {
  ScopedEnv set("QUORVEL_TEST_VAR", "값 1");
  ScopedEnv empty("QUORVEL_TEST_EMPTY", "");
  ScopedEnv unset("QUORVEL_TEST_UNSET", nullptr);
  // The environment entry reads "QUORVEL_TEST_A=B=secret". A lookup by bare prefix would match the
  // name "QUORVEL_TEST_A=B" and return "secret".
  ScopedEnv tricky("QUORVEL_TEST_A", "B=secret");
  // A lone E9 byte is not valid UTF-8. Such a value is reported as not set instead of being passed
  // on damaged.
  ScopedEnv latin1("QUORVEL_TEST_LATIN1", "caf\xE9");
  struct Case {
    std::string_view args;
    std::string text;
    bool failed;
  };
  const Case cases[] = {
      {R"({"name":"QUORVEL_TEST_VAR"})", "QUORVEL_TEST_VAR=값 1", false},
      {R"({"name":"QUORVEL_TEST_EMPTY"})", "QUORVEL_TEST_EMPTY=", false},
      {R"({"name":"QUORVEL_TEST_UNSET"})", "환경변수 'QUORVEL_TEST_UNSET'이(가) 설정되어 있지 않습니다.", false},
      {R"({"name":"QUORVEL_TEST_LATIN1"})", "환경변수 'QUORVEL_TEST_LATIN1'이(가) 설정되어 있지 않습니다.", false},
      // Not the variable QUORVEL_TEST_VAR (the name cut at the NUL), nor the value of
      // QUORVEL_TEST_A after "B=".
      {R"({"name":"QUORVEL_TEST_VAR\u0000x"})",
       "환경변수 'QUORVEL_TEST_VAR" + std::string(1, '\0') + "x'이(가) 설정되어 있지 않습니다.", false},
      {R"({"name":"QUORVEL_TEST_A=B"})", "환경변수 'QUORVEL_TEST_A=B'이(가) 설정되어 있지 않습니다.", false},
      {R"({"name":""})", "환경변수 ''이(가) 설정되어 있지 않습니다.", false},
      {R"({"name":5})", "잘못된 인자: name이 필요합니다", true},
      {R"({})", "잘못된 인자: name이 필요합니다", true},
  };
  // A variable that is not set is an ordinary answer with neither flag raised. The call fails just
  // when name is missing or is not a string.
  for (const auto& c : cases) {
    auto o = run_tool("system_env", c.args);
    EXPECT_EQ(o.text, c.text) << c.args;
    EXPECT_EQ(o.failed, c.failed) << c.args;
    EXPECT_FALSE(o.is_error) << c.args;
  }
}

TEST(SystemServer, ExecReportsExitCodeAndOutput) {
  const std::string a1000(1000, 'a');
  // is_error belongs to a command that ran, failed to a call that yielded no result, so no case
  // sets both.
  struct Case {
    std::string_view args;
    std::string text;
    bool is_error;
    bool failed = false;
  };
  // A child killed by a signal reports -1, and a stream without output gets no section. Output is
  // cut above 2000 characters: 200000 leave 198000 out, 2001 leave 1, while 1500 "가" stay whole
  // despite their 4500 bytes. The byte \377 turns into the replacement character. The command
  // "echo hi" is not found because it is taken as one program name and no shell splits it. The
  // largest 64-bit limit must not wrap round into an immediate time-out.
  const Case cases[] = {
      {R"({"command":"sh","args":["-c","exit 3"]})", "종료 코드: 3\n", true},
      {R"({"command":"sh","args":["-c","kill -9 $$"]})", "종료 코드: -1\n", true},
      {R"({"command":"sh","args":["-c","echo hi"]})", "종료 코드: 0\n\n--- stdout ---\nhi\n", false},
      {R"({"command":"sh","args":["-c","echo out; echo err >&2; exit 1"]})",
       "종료 코드: 1\n\n--- stdout ---\nout\n\n--- stderr ---\nerr\n", true},
      {R"({"command":"/bin/sh","args":["-c","echo err >&2"]})", "종료 코드: 0\n\n--- stderr ---\nerr\n", false},
      // More than a pipe holds: read while the child runs, not taken for a time-out.
      {R"({"command":"sh","args":["-c","head -c 200000 /dev/zero | tr '\\0' a"]})",
       "종료 코드: 0\n\n--- stdout ---\n" + a1000 + "\n\n... (198000자 생략) ...\n\n" + a1000, false},
      {R"({"command":"sh","args":["-c","head -c 2000 /dev/zero | tr '\\0' a"]})",
       "종료 코드: 0\n\n--- stdout ---\n" + std::string(2000, 'a'), false},
      {R"({"command":"sh","args":["-c","head -c 2001 /dev/zero | tr '\\0' a"]})",
       "종료 코드: 0\n\n--- stdout ---\n" + a1000 + "\n\n... (1자 생략) ...\n\n" + a1000, false},
      {R"({"command":"sh","args":["-c","i=0; while [ $i -lt 1500 ]; do printf 가; i=$((i+1)); done"]})",
       "종료 코드: 0\n\n--- stdout ---\n" + repeat("가", 1500), false},
      {R"({"command":"printf","args":["a\\377b"]})", "종료 코드: 0\n\n--- stdout ---\na\xEF\xBF\xBD" "b", false},
      // Only the string elements of args; args that is no array gives none.
      {R"({"command":"printf","args":["%s|",5,"x"]})", "종료 코드: 0\n\n--- stdout ---\nx|", false},
      {R"({"command":"echo","args":"hello"})", "종료 코드: 0\n\n--- stdout ---\n\n", false},
      // Standard input is /dev/null, not this process's.
      {R"({"command":"readlink","args":["/proc/self/fd/0"]})", "종료 코드: 0\n\n--- stdout ---\n/dev/null\n", false},
      {R"({"command":"true","timeout_secs":18446744073709551615})", "종료 코드: 0\n", false},
      {R"({"command":"echo hi"})", "API 호출 실패: 명령 실행 실패: No such file or directory", false, true},
      {R"({"command":"ls\u0000x"})", "API 호출 실패: 명령 실행 실패: 명령이나 인자에 NUL 문자가 있습니다", false, true},
      {R"({"command":"echo","args":["a\u0000b"]})", "API 호출 실패: 명령 실행 실패: 명령이나 인자에 NUL 문자가 있습니다",
       false, true},
      {R"({"command":5})", "잘못된 인자: command가 필요합니다", false, true},
      {R"({"args":["x"]})", "잘못된 인자: command가 필요합니다", false, true},
  };
  for (const auto& c : cases) {
    auto o = run_tool("system_exec", c.args);
    EXPECT_EQ(o.text, c.text) << c.args;
    EXPECT_EQ(o.is_error, c.is_error) << c.args;
    EXPECT_EQ(o.failed, c.failed) << c.args;
  }
}

namespace {

// Sockets the reactor still watches after they were closed, as it does when a child
// being started holds a copy of a descriptor the program closes (here the copy is a
// dup): their later events reach whichever waits took their places in the reactor.
class LingeringRegistrations {
 public:
  // Builds count connections whose asio ends are closed while duplicates keep them alive. The port
  // is left at zero so that the kernel picks a free one, and getsockname then tells where to
  // connect.
  LingeringRegistrations(asio::any_io_executor ex, int count) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, count), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), ntohs(addr.sin_port));
    std::vector<asio::ip::tcp::socket> open;
    // Each connection is accepted before the next is made, so the blocking accept finds exactly
    // its partner waiting.
    for (int i = 0; i < count; ++i) {
      open.emplace_back(ex);
      open.back().connect(to);  // opened by asio, so its close leaves the registration to the kernel
      peers_.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      // A duplicate shares the open file description, and epoll ties its registration to that, not
      // to the descriptor number. Closing the original therefore does not end the registration.
      // Close-on-exec keeps the copy out of the children.
      copies_.push_back(::fcntl(open.back().native_handle(), F_DUPFD_CLOEXEC, 3));
    }
    for (auto& s : open) s.close();  // their places in the reactor are free for others
  }
  // Closing the copies drops the last references to the connections' asio ends, and with them the
  // kernel's leftover registrations.
  ~LingeringRegistrations() {
    for (int fd : peers_) ::close(fd);
    for (int fd : copies_) ::close(fd);
    ::close(listener_);
  }
  // One byte per connection makes its lingering copy readable, which raises an event for a place
  // the reactor has already given away.
  void wake() {
    for (int fd : peers_) EXPECT_EQ(::write(fd, "x", 1), 1);
  }

 private:
  int listener_ = -1;
  // peers_ are the ends written to by wake(). copies_ are held just to keep the other ends open.
  std::vector<int> peers_, copies_;
};

// One deadline covers the whole list, not each file. A file that already exists passes even after
// the deadline, because the clock is read just when one is missing.
bool files_appear(const std::vector<std::filesystem::path>& files, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (const auto& f : files) {
    while (!std::filesystem::exists(f)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

}  // namespace

TEST(SystemServer, ExecCallsSideBySideEndOnlyWithTheirChildOrTheirLimit) {
  quorvel::test::TempDir dir;
  // Used for both the stale sockets and the calls, so there are as many freed places as calls to
  // take them.
  constexpr int kCalls = 300;
  AsyncRunner rt(4);
  // Has to come before the calls are spawned: their waits can take over the freed places just if
  // those are free by then.
  LingeringRegistrations lingering(rt.executor(), kCalls);
  auto h = std::make_shared<SystemHandler>();
  std::vector<std::future<SystemOutcome>> calls;
  std::vector<std::filesystem::path> started;
  for (int i = 0; i < kCalls; ++i) {
    auto up = dir.path() / ("up" + std::to_string(i));
    auto done = dir.path() / ("done" + std::to_string(i));
    started.push_back(up);
    // The first file tells that the child is running, the second that it came to its end a second
    // later. A call that returns without the second file did not wait for its child.
    std::string script = "touch " + up.string() + "; sleep 1; touch " + done.string();
    // The script goes into the JSON unescaped, so the temporary path must hold no quotes,
    // backslashes or spaces.
    auto args = system_args(R"({"command":"sh","args":["-c",")" + script + R"("]})");
    // co_spawn does not wait for the call, so the loop starts them all side by side and the
    // futures collect the results later.
    calls.push_back(asio::co_spawn(rt.executor(), call(h, "system_exec", std::move(args)), asio::use_future));
  }
  // Every child runs, so every wait has its place: now the stale registrations fire.
  ASSERT_TRUE(files_appear(started, std::chrono::seconds(60)));
  lingering.wake();
  int early = 0;
  std::string first;
  for (int i = 0; i < kCalls; ++i) {
    // Waiting with a limit first turns a call that hangs into a test failure, where get() alone
    // would block for good.
    ASSERT_EQ(calls[i].wait_for(std::chrono::seconds(120)), std::future_status::ready) << i;
    SystemOutcome o = calls[i].get();
    const bool finished = std::filesystem::exists(dir.path() / ("done" + std::to_string(i)));
    // A call counts as early if its text is wrong or its second file is missing. The increment
    // runs just for such calls, so the text of the first one is kept for the message.
    if ((o.text != "종료 코드: 0\n" || !finished) && early++ == 0) first = o.text;
  }
  EXPECT_EQ(early, 0) << "calls of " << kCalls << " ended early; the first: " << first;
}

TEST(SystemServer, ExecReturnsWhileSomethingItStartedHoldsThePipes) {
  // The background sleep keeps both pipes open after sh has exited; the call returns
  // with sh's exit well before its 30 s limit (a time-out would give another text).
  auto o = run_tool("system_exec", R"({"command":"sh","args":["-c","sleep 100 & echo $!"]})");
  ASSERT_EQ(o.text.rfind("종료 코드: 0\n\n--- stdout ---\n", 0), 0u) << o.text;
  // The output ends in "pid\n". Searching back from the second-last character skips that final
  // newline and finds the one before the number.
  pid_t bg = static_cast<pid_t>(std::stol(o.text.substr(o.text.rfind('\n', o.text.size() - 2) + 1)));
  EXPECT_FALSE(o.is_error);
  ASSERT_GT(bg, 0);
  EXPECT_EQ(::kill(bg, SIGKILL), 0);  // still running: only the call was over
}

TEST(SystemServer, ExecGetsNoInheritedDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 exist in the child in any case, so a lower number would look like a leak.
  ASSERT_GE(fd, 3);
  // Both branches end with exit code 0, so the verdict is in the printed word alone.
  std::string script = "test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo closed";
  auto o = run_tool("system_exec", R"({"command":"sh","args":["-c",")" + script + R"("]})");
  ::close(fd);
  EXPECT_EQ(o.text, "종료 코드: 0\n\n--- stdout ---\nclosed\n");
}

TEST(SystemServer, ExecTimeLimitKillsTheWholeGroup) {
  quorvel::test::TempDir dir;
  auto pid_file = dir.path() / "bg.pid";
  struct Case {
    std::string args;
    std::string text;
  };
  // "yes" writes without end, so steady output must not put off the limit. A limit of 0 is taken
  // as given and not replaced by the default. In the third case sh waits for a background sleep,
  // whose pid is written out for the check after the loop.
  const Case cases[] = {
      {R"({"command":"yes","timeout_secs":1})", "타임아웃: 명령이 1초 내에 완료되지 않아 종료되었습니다."},
      {R"({"command":"sleep","args":["5"],"timeout_secs":0})", "타임아웃: 명령이 0초 내에 완료되지 않아 종료되었습니다."},
      {R"({"command":"sh","args":["-c","sleep 100 & echo $! > )" + pid_file.string() + R"(; wait"],"timeout_secs":1})",
       "타임아웃: 명령이 1초 내에 완료되지 않아 종료되었습니다."},
  };
  // A time-out is a delivered result flagged as an error, not a failed call.
  for (const auto& c : cases) {
    auto o = run_tool("system_exec", c.args);
    EXPECT_EQ(o.text, c.text) << c.args;
    EXPECT_TRUE(o.is_error) << c.args;
    EXPECT_FALSE(o.failed) << c.args;
  }
  // The background sleep was in the child's group and went with it.
  pid_t bg = read_pid(pid_file, std::chrono::seconds(5));
  ASSERT_GT(bg, 0);
  // Had just sh been killed, the sleep would run for 100 s, far beyond the 10 s allowed here.
  EXPECT_TRUE(quorvel::test::process_gone(bg, std::chrono::milliseconds(10000)));
}

namespace {

// Runs in a death-test child of its own, so the ignored SIGCHLD stays there.
[[noreturn]] void exec_with_sigchld_ignored(const std::filesystem::path& pid_file) {
  ::signal(SIGCHLD, SIG_IGN);  // the kernel reaps every child itself: waitpid fails with ECHILD
  // The sleep's output is redirected so that it does not hold the pipes, and sh exits at once.
  // What remains is the wait for sh, which must fail because the kernel has already reaped it.
  auto o = run_tool("system_exec", R"({"command":"sh","args":["-c","sleep 30 >/dev/null 2>&1 & echo $! > )" +
                                       pid_file.string() + R"("],"timeout_secs":20})");
  // The background sleep is in the child's group: no signal may have reached it.
  pid_t bg = read_pid(pid_file, std::chrono::seconds(5));
  // Signal 0 delivers nothing and just tests whether the process exists. It has to be sent before
  // the SIGKILL below, which would falsify the answer.
  const bool group_untouched = bg > 0 && ::kill(bg, 0) == 0;
  if (bg > 0) ::kill(bg, SIGKILL);
  // Written to stderr because that is the stream EXPECT_EXIT matches its pattern against.
  std::fprintf(stderr, "result: %s|%s\n", o.text.c_str(), group_untouched ? "group untouched" : "group signalled");
  // Leaves without running destructors or exit handlers. The status is 0 just when the call failed
  // with a handler error, which the parent checks along with the text.
  std::_Exit(o.failed ? 0 : 1);
}

}  // namespace

TEST(SystemServer, ExecReportsAFailedWaitAndSignalsNothing) {
  // In this style the death-test child starts the test program afresh instead of continuing from a
  // bare fork, which matters in a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  quorvel::test::TempDir dir;
  // The bar is escaped in the pattern. Unescaped it would mean "either side", and the first half
  // alone would satisfy the test.
  EXPECT_EXIT(exec_with_sigchld_ignored(dir.path() / "bg.pid"), ::testing::ExitedWithCode(0),
              "result: API 호출 실패: 명령 실행 대기 실패: No child processes\\|group untouched");
  // signal() returns the previous disposition, so the comparison shows that the ignored SIGCHLD
  // did not reach this process.
  EXPECT_EQ(::signal(SIGCHLD, SIG_DFL), SIG_DFL) << "the test process keeps its own disposition";
}

TEST(SystemServer, ExecTimeLimitDefaultsAndLog) {
  quorvel::test::LogCapture cap({"quorvel_core::mcp::builtin::system"});
  // None of these is a non-negative JSON integer: a string, a fraction, a negative, a whole number
  // written as 5.0 and null. Each must give the default of 30 without an error.
  const char* limits[] = {R"("5")", "2.5", "-1", "5.0", "null"};
  for (const char* l : limits) {
    // Without this, a line logged in an earlier round would satisfy the check for the current one.
    cap.clear();
    // After JSON decoding the arguments are a "b" and c\d. The log line must quote and escape them
    // again, so that their borders stay readable.
    auto o = run_tool("system_exec", std::string(R"({"command":"true","args":["a \"b\"","c\\d"],"timeout_secs":)") +
                                         l + "}");
    EXPECT_EQ(o.text, "종료 코드: 0\n") << l;
    EXPECT_TRUE(cap.contains(R"(INFO quorvel_core::mcp::builtin::system: 시스템 명령 실행 command=true )"
                             R"(args=["a \"b\"", "c\\d"] timeout=30)"))
        << l;
  }
}

TEST(SystemServer, AbandonedCallStillKillsAndReapsAtTheDeadline) {
  quorvel::test::TempDir dir;
  auto pid_file = dir.path() / "child.pid";
  AsyncRunner rt;
  auto h = std::make_shared<SystemHandler>();
  // exec puts sleep in the place of sh under the same pid, so the number in the file is that of
  // the handler's direct child.
  std::string script = "echo $$ > " + pid_file.string() + "; exec sleep 100";
  // The limit of 6 s is well above the 300 ms after which the caller gives up. That leaves time to
  // see the child still running without a caller.
  auto args = system_args(R"({"command":"sh","args":["-c",")" + script + R"("],"timeout_secs":6})");
  auto op = call(h, "system_exec", std::move(args));
  auto r = rt.run(quorvel::core::util::with_timeout(std::chrono::milliseconds(300), std::move(op)));
  // The caller gave up first; the call unwinds with its cancellation error.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->failed);
  EXPECT_EQ(r->text, "내부 에러: 호출이 취소되었습니다");
  // The child may write its pid after the caller has given up, hence the polling.
  pid_t pid = read_pid(pid_file, std::chrono::seconds(10));
  ASSERT_GT(pid, 0);
  // Left running by the abandoned call...
  EXPECT_EQ(::kill(pid, 0), 0);
  // ...then killed at its 6 s limit and reaped (no zombie: its /proc entry goes away).
  EXPECT_TRUE(proc_entry_gone(pid, std::chrono::seconds(30)));
}

TEST(SystemServer, OutputCaptureKeepsWhatTrimWouldKeepInBoundedMemory) {
  // A fixed seed makes failures repeatable. mt19937's sequence is set by the C++ standard, and
  // plain modulo keeps it free of library-specific distributions.
  std::mt19937 rng(7);
  std::string whole;
  // Whole characters of one, three and four bytes are mixed with broken UTF-8: an impossible byte,
  // an overlong start, an encoded surrogate, a lone lead byte and a start beyond U+10FFFF.
  const char* pieces[] = {"a", "가", "\xF0\x9F\x98\x80", "\xFF", "\xE0\x80", "\xED\xA0\x80", "\xC3", "\n", "\xF4\x90"};
  for (int i = 0; i < 6000; ++i) whole += pieces[rng() % std::size(pieces)];
  whole += "\xE2\x82";  // an incomplete character at the very end
  for (int round = 0; round < 20; ++round) {
    OutputCapture cap(1000);
    std::size_t pos = 0;
    while (pos < whole.size()) {
      // Chunks of 1 to 7 bytes split characters at arbitrary places, so the capture has to carry
      // unfinished bytes from one feed to the next. At least one byte is taken per step, so the
      // loop ends.
      std::size_t n = std::min<std::size_t>(whole.size() - pos, 1 + rng() % 7);
      cap.feed(std::string_view(whole).substr(pos, n));
      pos += n;
    }
    // The reference converts the whole text first and trims it afterwards. The capture must give
    // the same result, including the count of omitted characters, however the input was cut up.
    ASSERT_EQ(cap.finish(), SystemHandler::trim_output(quorvel::core::util::lossy_utf8(whole), 1000)) << round;
  }
  // 800 chunks of 65536 bytes make 52428800. Keeping 1000 at each end leaves 52426800 omitted.
  OutputCapture big(1000);
  std::string chunk(65536, 'y');
  for (int i = 0; i < 800; ++i) big.feed(chunk);  // 50 MiB
  // Measured before finish(), while the capture still holds its state. The bound is the size of a
  // single chunk, so memory must not grow with the input.
  EXPECT_LT(big.held_bytes(), 64u * 1024);
  std::string text = big.finish();
  EXPECT_EQ(text, std::string(1000, 'y') + "\n\n... (52426800자 생략) ...\n\n" + std::string(1000, 'y'));
}

// The limit applies to each end, so text is cut just beyond twice that many characters: 2000 stay
// whole at 1000, 2001 lose one. For "abcdefg" with 2, the first and last two stay and 7 - 4 = 3
// are counted as omitted.
TEST(SystemServer, TrimOutputCountsCharacters) {
  EXPECT_EQ(SystemHandler::trim_output("", 1000), "");
  EXPECT_EQ(SystemHandler::trim_output(repeat("가", 2000), 1000), repeat("가", 2000));
  EXPECT_EQ(SystemHandler::trim_output(repeat("가", 2001), 1000),
            repeat("가", 1000) + "\n\n... (1자 생략) ...\n\n" + repeat("가", 1000));
  EXPECT_EQ(SystemHandler::trim_output("abcdefg", 2), "ab\n\n... (3자 생략) ...\n\nfg");
}


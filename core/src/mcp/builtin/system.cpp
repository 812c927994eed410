/*
 * Answers three tools: the local time, one environment variable, and the run of a child process
 * with its exit code and shortened output. The first two build their text without waiting, while
 * system_exec moves to a strand of its own, spawns the child and shares one ExecRun among three
 * coroutines. Two of them read stdout and stderr into OutputCapture objects; the third waits for
 * the exit, applies the deadline and normally closes the pipes, which lets the readers end. If the
 * call is cancelled before the child ends, the same ExecRun passes to a detached coroutine that
 * runs the three again.
 */
#include "mcp/builtin/system.hpp"

#include "util/child_process.hpp"
#include "util/detached.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

namespace quorvel::core::mcp::builtin {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kStreamLimit = 1000;
// The input schema in list_tools states this default as its own literal 30, so the two must change
// together.
constexpr std::uint64_t kDefaultTimeoutSecs = 30;

// --- UTF-8 pieces of the output capture ---

// Bytes at the end of `s` that begin a character not yet complete (0 when none).
std::size_t incomplete_tail(std::string_view s) {
  // Looking back three bytes is enough, since the longest character has four and an unfinished one
  // lacks at least its last. For "a" E2 82, k=1 sees a continuation byte and k=2 finds E2, which
  // needs 3 bytes, so 2 is returned.
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[s.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t need = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // Covers a finished character as well as a byte that can start none (need is 0); neither gains
    // from waiting for more input.
    if (need <= k) return 0;
    // Some lead bytes narrow the range of the second byte, to exclude overlong forms, surrogates
    // and values above U+10FFFF. A pair outside it can never become a character, so it is not held
    // back: ED A0 gives 0 because A0 is above 9F.
    if (k >= 2) {
      auto c1 = static_cast<unsigned char>(s[s.size() - k + 1]);
      unsigned lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      if (c1 < lo || c1 > hi) return 0;
    }
    return k;
  }
  // Reached when the text is empty or the bytes looked at are all continuation bytes, so no
  // unfinished character can be told from them.
  return 0;
}

// Inverse of next_char, used to turn the ring's code points back into bytes. U+AC00 takes the
// three-byte branch: E0|0A, 80|30 and 80|00 give EA B0 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one character of valid UTF-8 at s[i], advancing i.
char32_t next_char(std::string_view s, std::size_t& i) {
  // The caller must ensure i < s.size(). The mask 0x3F >> more strips the length bits of the lead
  // byte: for EA B0 80, more is 2, the mask is 0F, and the value grows from A to 2B0 to AC00.
  auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> more);
  for (int k = 0; k < more && i < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

std::string omitted_note(std::uint64_t n) { return fmt::format("\n\n... ({}자 생략) ...\n\n", n); }

// --- time ---

std::string offset_text(long off, bool with_seconds) {
  // The sign is split off first so that division works on a positive number and the minutes carry
  // no sign of their own: -12600 gives "-03:30".
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  std::string s = fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  if (with_seconds && a % 60 != 0) s += fmt::format(":{:02}", a % 60);
  return s;
}

// --- environment ---

std::string env_text(const std::string& name) {
  // A name with NUL or "=" (or an empty one) names no variable; getenv would read a
  // different one (the name cut at the NUL, or a variable whose value begins "x=").
  bool nameable = !name.empty() && name.find('\0') == std::string::npos && name.find('=') == std::string::npos;
  const char* value = nameable ? std::getenv(name.c_str()) : nullptr;
  // A value that is not valid UTF-8 gets the same answer as a variable that is not set.
  if (value && util::is_valid_utf8(value)) return name + "=" + value;
  return fmt::format("환경변수 '{}'이(가) 설정되어 있지 않습니다.", name);
}

// --- running a program ---

std::string debug_list(const std::vector<std::string>& items) {
  // Quotes and escapes each item, so that an argument with spaces, quotes or line breaks keeps
  // visible borders in the log entry.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char ch : items[i]) {
      switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(ch));
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

using Strand = asio::strand<asio::any_io_executor>;

// One running child with its pipes. Touched only on its strand.
struct ExecRun {
  // Members are initialized in declaration order, so child must stay declared before out and err,
  // which take their pipes from it.
  explicit ExecRun(util::ChildProcess c) : child(std::move(c)), out(child.take_stdout()), err(child.take_stderr()) {}
  util::ChildProcess child;
  asio::posix::stream_descriptor out, err;
  OutputCapture out_cap{kStreamLimit}, err_cap{kStreamLimit};
  // Counts the drain coroutines still to finish; run_all sets it anew for each round.
  int open_streams = 2;
  Clock::time_point last_output{};
  asio::steady_timer* linger = nullptr;  // wakes the watcher when both streams end
  // Filled only when watch ends with Ending::exited; read it in no other case.
  std::optional<util::ExitStatus> status;
};

// Tells exec_on_strand how watch ended. Only abandoned leaves the pipes open, because a second
// round still has to read them.
enum class Ending { exited, timed_out, wait_failed, abandoned };

bool cancelled(const asio::cancellation_state& s) { return s.cancelled() != asio::cancellation_type::none; }

// Reads one stream to its end, or until the stream is closed or the call cancelled.
asio::awaitable<void> drain(std::shared_ptr<ExecRun> run, bool is_err) {
  // Without this, a cancelled co_await would throw and skip the countdown at the end of the
  // function.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& sd = is_err ? run->err : run->out;
  auto& cap = is_err ? run->err_cap : run->out_cap;
  std::array<char, 16384> buf;
  while (sd.is_open()) {
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      // Bytes are stored before the error is looked at, so data that arrives together with an
      // error is kept.
      cap.feed(std::string_view(buf.data(), n));
      run->last_output = Clock::now();
    }
    if (ec) break;
    auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) break;
  }
  // The last reader to finish wakes watch early, so a command whose pipes close promptly does not
  // sit out the linger time. linger is null unless watch is waiting on its timer.
  if (--run->open_streams == 0 && run->linger) run->linger->cancel();
}

// Closing makes a pending read complete with an error, which ends its drain. run_all waits for
// both drains, so a grandchild that holds a pipe open would otherwise delay the result.
void close_streams(ExecRun& run) {
  boost::system::error_code ignored;
  run.out.close(ignored);
  run.err.close(ignored);
}

// Waits for the child's end within the deadline. After the end, output that something
// the child started may still be writing is read until the pipes close or stay quiet
// for kLingerAfterExit (never past the deadline); then the pipes are closed.
asio::awaitable<Ending> watch(std::shared_ptr<ExecRun> run, Clock::time_point deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto now = Clock::now();
  // A deadline already passed becomes a wait of zero, not a negative one.
  auto status = co_await run->child.wait_for(deadline > now ? deadline - now : Clock::duration::zero());
  if (!status && run->child.wait_error()) {
    // Reaped elsewhere: nothing is left to wait for, and nothing may be signalled.
    close_streams(*run);
    co_return Ending::wait_failed;
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (!status && cancelled(state)) {
    // Abandoned: the caller hands the child to a reaper; leave the pipes open for it.
    co_return Ending::abandoned;
  }
  if (!status) {
    // After the kill, the child has up to five seconds to be collected before kill_and_reap is
    // called. Only then are the pipes closed, and output written in between is still read.
    run->child.kill();
    auto after_kill = co_await run->child.wait_for(std::chrono::seconds(5));
    if (!after_kill) run->child.kill_and_reap();
    close_streams(*run);
    co_return Ending::timed_out;
  }
  // Stored before lingering: a cancellation from here on only shortens the linger, and the call
  // still ends as exited with this status.
  run->status = status;
  if (run->open_streams > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    run->linger = &timer;
    // The first quiet period counts from the exit, even if no output ever came. With the exit at 0
    // ms and output at 200 ms, the timer fires at 250, is set again for 450, and the loop ends
    // there if nothing more arrives.
    auto quiet_until = Clock::now() + SystemHandler::kLingerAfterExit;
    while (run->open_streams > 0) {
      timer.expires_at(std::min(quiet_until, deadline));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // The wait can end by expiry, by the last drain or by cancellation, so the state is checked
      // again instead of the timer's result.
      if (run->open_streams == 0 || cancelled(co_await asio::this_coro::cancellation_state)) break;
      auto next = run->last_output + SystemHandler::kLingerAfterExit;
      if (next <= Clock::now() || Clock::now() >= deadline) break;
      quiet_until = next;
    }
    // The timer is local to this block; the pointer must be cleared before it is destroyed, or a
    // later drain would cancel a dead object.
    run->linger = nullptr;
  }
  close_streams(*run);
  co_return Ending::exited;
}

// Runs both readers and the watcher concurrently and returns when all three are done; the readers
// yield no value, so the result is the watcher's Ending. The counter and the timer pointer are
// reset because reap_later calls this again on an ExecRun whose readers have already counted down.
asio::awaitable<Ending> run_all(std::shared_ptr<ExecRun> run, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  run->open_streams = (run->out.is_open() ? 1 : 0) + (run->err.is_open() ? 1 : 0);
  run->linger = nullptr;
  auto out = drain(run, false);
  auto err = drain(run, true);
  auto w = watch(run, deadline);
  auto all = std::move(out) && std::move(err) && std::move(w);
  Ending e = co_await std::move(all);
  co_return e;
}

// The child of an abandoned call: still read, killed at its deadline, and reaped.
asio::awaitable<void> reap_later(std::shared_ptr<ExecRun> run, Clock::time_point deadline) {
  // The shared pointer keeps the child, pipes and captures alive after the call has returned.
  // Reading goes on so that the child does not block on a full pipe; the text is never returned.
  co_await asio::this_coro::throw_if_cancelled(false);
  (void)co_await run_all(run, deadline);
}

Clock::time_point deadline_after(std::uint64_t secs) {
  auto now = Clock::now();
  // Saturated: a limit past what the clock can hold means no limit.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // Compared before the cast: a count above the signed 64-bit range would turn negative, and a
  // smaller one could still overflow the addition.
  if (secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

asio::awaitable<ToolOutcome> exec_on_strand(Strand strand, std::string command, std::vector<std::string> args,
                                            std::uint64_t timeout_secs) {
  co_await asio::this_coro::throw_if_cancelled(false);
  bool has_nul = command.find('\0') != std::string::npos;
  for (const auto& a : args) has_nul = has_nul || a.find('\0') != std::string::npos;
  if (has_nul) {
    // The program would see the text cut at the NUL: not what was asked for.
    co_return util::unexpected(BuiltinHandlerError::api("명령 실행 실패: 명령이나 인자에 NUL 문자가 있습니다"));
  }
  // Fixed before the spawn, so starting the program counts against the limit, and an abandoned run
  // keeps this deadline instead of getting a fresh one.
  auto deadline = deadline_after(timeout_secs);
  util::SpawnOptions opts;
  opts.program = std::move(command);
  opts.args = std::move(args);
  opts.stdin_null = true;
  auto child = util::ChildProcess::spawn(strand, std::move(opts));
  if (!child) co_return util::unexpected(BuiltinHandlerError::api("명령 실행 실패: " + child.error()));

  auto run = std::make_shared<ExecRun>(std::move(*child));
  Ending ending = co_await run_all(run, deadline);
  if (ending == Ending::abandoned) {
    // Uses the same strand, since the ExecRun may be touched only there.
    util::spawn_detached(strand, reap_later(run, deadline), "abandoned system_exec reaper");
    co_return util::unexpected(BuiltinHandlerError::internal("호출이 취소되었습니다"));
  }
  if (ending == Ending::wait_failed) {
    co_return util::unexpected(BuiltinHandlerError::api("명령 실행 대기 실패: " + *run->child.wait_error()));
  }
  // The output captured so far is dropped; the answer holds only the timeout text.
  if (ending == Ending::timed_out) {
    co_return text_result(fmt::format("타임아웃: 명령이 {}초 내에 완료되지 않아 종료되었습니다.", timeout_secs), true);
  }
  // A status without an exit code is shown as -1, which also counts as nonzero in the flag passed
  // to text_result.
  int code = run->status->code ? *run->status->code : -1;
  std::string out = run->out_cap.finish();
  std::string err = run->err_cap.finish();
  std::string text = fmt::format("종료 코드: {}\n", code);
  if (!out.empty()) text += "\n--- stdout ---\n" + out;
  if (!err.empty()) text += "\n--- stderr ---\n" + err;
  co_return text_result(std::move(text), code != 0);
}

}  // namespace

// --- OutputCapture ---

void OutputCapture::feed(std::string_view bytes) {
  // joined is declared outside the if because whole may point into it until the end of the
  // function. When EA B0 and 80 arrive in two chunks, the first leaves both bytes in pending_ and
  // the second completes the character.
  std::string joined;
  std::string_view whole = bytes;
  if (!pending_.empty()) {
    joined = pending_ + std::string(bytes);
    whole = joined;
  }
  std::size_t keep = incomplete_tail(whole);
  std::string decoded = util::lossy_utf8(whole.substr(0, whole.size() - keep));
  std::string rest(whole.substr(whole.size() - keep));
  pending_ = std::move(rest);
  take(decoded);
}

// Expects valid UTF-8, as next_char does. With a limit of 3, "abcdefgh" puts abc in head_ and d to
// h in the ring, where g and h overwrite d and e; finish then reads f, g, h and reports 2
// characters omitted.
void OutputCapture::take(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = next_char(text, i);
    ++total_;
    if (head_chars_ < limit_) {
      head_.append(text.substr(start, i - start));
      ++head_chars_;
    } else if (limit_ > 0) {
      tail_[tail_next_ % limit_] = c;
      ++tail_next_;
    }
  }
}

std::string OutputCapture::finish() {
  // Must come before the tail is read, as the leftover bytes add characters to the end of the
  // text.
  if (!pending_.empty()) {
    std::string rest = std::move(pending_);
    pending_.clear();
    take(util::lossy_utf8(rest));
  }
  std::string tail;
  std::size_t n = std::min(tail_next_, limit_);
  for (std::size_t k = tail_next_ - n; k < tail_next_; ++k) append_utf8(tail, tail_[k % limit_]);
  // Up to twice the limit nothing in the ring was overwritten, so head and tail together are the
  // whole text.
  if (total_ <= 2 * static_cast<std::uint64_t>(limit_)) return head_ + tail;
  return head_ + omitted_note(total_ - 2 * static_cast<std::uint64_t>(limit_)) + tail;
}

// Uses capacities, not sizes, so memory reserved but not filled counts too.
std::size_t OutputCapture::held_bytes() const {
  return head_.capacity() + pending_.capacity() + tail_.capacity() * sizeof(char32_t);
}

// --- SystemHandler ---

types::InitializeResult SystemHandler::server_info() const {
  return builtin::server_info(info::system_name, info::system_instructions);
}

// The names given here must match the table in call_tool, or a listed tool could not be
// dispatched.
std::vector<types::ToolDefinition> SystemHandler::list_tools() const {
  std::vector<types::ToolDefinition> tools;
  tools.push_back(tool_definition("system_time", "현재 시각 및 타임존 정보 조회",
                                  Json{{"type", "object"}, {"properties", Json::object()}}, "현재 시각",
                                  Hints{true, false, true, false}));
  tools.push_back(tool_definition(
      "system_env", "환경변수 조회",
      Json{{"type", "object"},
           {"properties", {{"name", {{"type", "string"}, {"description", "환경변수 이름"}}}}},
           {"required", Json::array({"name"})}},
      "환경변수 조회", Hints{true, false, true, false}));
  tools.push_back(tool_definition(
      "system_exec", "로컬 명령 실행",
      Json{{"type", "object"},
           {"properties",
            {{"command", {{"type", "string"}, {"description", "실행할 명령"}}},
             {"args", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "명령 인자 목록"}}},
             {"timeout_secs",
              {{"type", "integer"}, {"default", std::uint64_t{30}}, {"description", "타임아웃 (초, 기본 30)"}}}}},
           {"required", Json::array({"command"})}},
      "명령 실행", Hints{false, true, false, true}));
  return tools;
}

asio::awaitable<ToolOutcome> SystemHandler::call_tool(std::string name, ToolArguments arguments) {
  static constexpr std::array<std::pair<std::string_view, ToolOperation<SystemHandler>>, 3> kTools{{
      {"system_time", &SystemHandler::system_time},
      {"system_env", &SystemHandler::system_env},
      {"system_exec", &SystemHandler::system_exec},
  }};
  auto op = dispatch_tool<SystemHandler>(this, kTools, std::move(name), std::move(arguments));
  ToolOutcome r = co_await std::move(op);
  co_return r;
}

asio::awaitable<ToolOutcome> SystemHandler::system_time(ToolArguments) const {
  co_return text_result(time_text(std::chrono::system_clock::now()));
}

asio::awaitable<ToolOutcome> SystemHandler::system_env(ToolArguments arguments) const {
  auto var = read_text(arguments, "name");
  if (!var) co_return missing_argument("name", "이");
  co_return text_result(env_text(*var));
}

asio::awaitable<ToolOutcome> SystemHandler::system_exec(ToolArguments arguments) const {
  auto command = read_text(arguments, "command");
  if (!command) co_return missing_argument("command", "가");
  std::vector<std::string> args;
  // Lenient: args that is absent or no array means no arguments, and elements that are not strings
  // are dropped, so ["-n", 5, "x"] runs with -n and x.
  if (auto it = arguments.find("args"); it != arguments.end() && it->second.is_array()) {
    for (const auto& a : it->second) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }
  std::uint64_t timeout_secs = read_count(arguments, "timeout_secs").value_or(kDefaultTimeoutSecs);
  // Logged before the spawn, and before command and args are moved from below.
  util::log::Logger::get("quorvel_core::mcp::builtin::system")
      .info("시스템 명령 실행", {{"command", *command}, {"args", debug_list(args)}, {"timeout", timeout_secs}});

  // The child's pipes, its wait and its timers share one strand, whatever the caller's
  // executor; a cancellation of this call reaches the strand as well.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto body = exec_on_strand(strand, std::move(*command), std::move(args), timeout_secs);
  auto op = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  ToolOutcome r = co_await std::move(op);
  co_return r;
}

std::string SystemHandler::time_text(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  // Rounds down, not toward zero, so the fraction is never negative: half a second before the
  // epoch gives second -1 and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  ::tzset();  // the zone as the system sets it now, not as it was at the first call
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Seconds east of UTC for this very instant, daylight saving included.
  long off = tm.tm_gmtoff;

  std::string fraction;
  // Takes the shortest of 3, 6 or 9 digits that loses nothing: 250000000 ns gives ".250", 250000
  // gives ".000250", 1500 gives ".000001500", and a whole second gives no fraction.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  int year = tm.tm_year + 1900;
  std::string iso = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec, fraction, offset_text(off, false));
  std::string readable = fmt::format("{:04}년 {:02}월 {:02}일 {:02}시 {:02}분 {:02}초", year, tm.tm_mon + 1,
                                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string zone = fmt::format("{} (UTC{})", offset_text(off, true), offset_text(off, false));
  return fmt::format("현재 시각:\n  ISO 8601: {}\n  읽기 쉬운 형식: {}\n  타임존: {}", iso, readable, zone);
}

std::string SystemHandler::trim_output(std::string_view text, std::size_t limit) {
  // Counts characters by skipping continuation bytes, so the text must be valid UTF-8.
  std::size_t total = 0;
  for (char c : text) total += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (total <= 2 * limit) return std::string(text);
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < limit) {
    next_char(text, i);
    ++seen;
  }
  // Walks back until `limit` lead bytes are passed, so the cut falls on the start of a character.
  // As the total exceeds twice the limit, the two parts cannot overlap.
  std::size_t j = text.size(), back = 0;
  while (j > 0 && back < limit) {
    --j;
    if ((static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) ++back;
  }
  return std::string(text.substr(0, i)) + omitted_note(total - 2 * limit) + std::string(text.substr(j));
}

}  // namespace quorvel::core::mcp::builtin

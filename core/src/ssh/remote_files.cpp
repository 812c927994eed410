// Remote file operations of SshConnection: plain shell commands over exec channels.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "ssh/connection.hpp"
#include "ssh/remote_commands.hpp"
#include "ssh/remote_exec.hpp"
#include "util/base64.hpp"
#include "util/large_buffer.hpp"
#include "util/timeout.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvel::core::ssh {

namespace asio = boost::asio;

namespace {

// Runs shell commands on the remote host and turns their output and exit into listings, resolved
// paths, file contents or error texts. A caller builds a command line, sets limits in an ExecRun
// and hands both to run_exec, which moves to the connection's strand, opens a channel and lets
// exchange send the input, read the output and await the end. One ExecClock, started before the
// channel opens, bounds these steps. Callers test the stop flags before the exit, because a
// command stopped here leaves the exit unset, and an unset exit counts as clean.
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::size_t kReadBuffer = 256 * 1024;
// With less spare room than this in the output string, a read goes through the side buffer, so the
// tail of a reservation does not force tiny reads.
constexpr std::size_t kMinInPlace = 16 * 1024;
// The string's size grows by at most 4 MiB at a time, so a large reservation is not zeroed in one
// go before data arrives.
constexpr std::size_t kRoomStep = 4 << 20;
// A size the remote host reports is only believed up to this much for the reservation.
constexpr uint64_t kMaxReserve = uint64_t{1} << 30;

// The shell's 128 + N for the usual signals.
uint32_t signal_exit_code(std::string_view name) {
  // Names stand without the "SIG" prefix: "TERM" gives 128 + 15 = 143 and "SEGV" gives 139. A name
  // outside the table gives plain 128, still non-zero and so still a failure.
  static constexpr std::array<std::pair<std::string_view, uint32_t>, 15> kSignals{{
      {"HUP", 1}, {"INT", 2}, {"QUIT", 3}, {"ILL", 4}, {"TRAP", 5}, {"ABRT", 6}, {"BUS", 7}, {"FPE", 8},
      {"KILL", 9}, {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
  }};
  for (const auto& [n, v] : kSignals) {
    if (n == name) return 128 + v;
  }
  return 128;
}

std::string too_large(uint64_t size, uint64_t max) {
  return fmt::format("파일이 너무 큽니다: {} 바이트 (최대 {} 바이트)", size, max);
}

}  // namespace

namespace detail {

// Only the size commands exit with kNotRegularExit to mean "exists but is no regular file", so
// pass errors of those commands alone; another command may use 3 for something else.
SshError size_query_error(SshError e, std::string_view path) {
  if (e.kind() == SshError::Kind::CommandFailed && e.exit_code() == kNotRegularExit) {
    return SshError::command_failed(kNotRegularExit,
                                    fmt::format("일반 파일이 아닙니다: {}", util::lossy_utf8(path)));
  }
  return e;
}

std::optional<SshError> exit_failure(const ExitInfo& exit, std::string status_message) {
  // The signal is tested first, so it decides the code and text even if a status is present too;
  // `status_message` is then dropped.
  if (exit.exit_signal) {
    return SshError::command_failed(signal_exit_code(*exit.exit_signal),
                                    fmt::format("SIG{} 시그널로 종료됨", *exit.exit_signal));
  }
  if (exit.exit_status && *exit.exit_status != 0) {
    return SshError::command_failed(*exit.exit_status, std::move(status_message));
  }
  return std::nullopt;
}

// Call it only when timed_out or over_limit is set: anything that is not a timeout is reported as
// too much output. With timed_out set, `output_limit` goes unused, which is why some callers pass
// 0.
SshError stopped_error(const ExecOutcome& outcome, std::chrono::milliseconds time_limit, uint64_t output_limit) {
  constexpr uint32_t kTermExit = 128 + 15;
  if (outcome.timed_out) {
    // Fractional seconds keep short limits readable: 1500 ms prints as 1.5 and 30000 ms as 30.
    const double seconds = std::chrono::duration<double>(time_limit).count();
    return SshError::command_failed(kTermExit, fmt::format("시간 초과 ({:g}초)", seconds));
  }
  return SshError::command_failed(kTermExit, fmt::format("출력이 너무 큽니다 (최대 {} 바이트)", output_limit));
}

namespace {

using Clock = std::chrono::steady_clock;

// What is left of a command's time limit.
class ExecClock {
 public:
  ExecClock() = default;
  // Both deadlines count from construction, so the clock must be built before the channel is
  // opened for the opening to count against them.
  ExecClock(std::optional<std::chrono::milliseconds> limit, bool idle,
            std::optional<std::chrono::milliseconds> total = std::nullopt)
      : limit_(limit),
        idle_(idle),
        deadline_(limit ? Clock::now() + *limit : Clock::time_point::max()),
        total_deadline_(total ? Clock::now() + *total : Clock::time_point::max()) {}
  // Unset when there is no limit.
  std::optional<Clock::duration> left() const {
    if (!limit_ && total_deadline_ == Clock::time_point::max()) return std::nullopt;
    // The nearer deadline wins. With an idle limit of 30 s, a total of 60 s and a byte last moved
    // at 50 s, the idle deadline is 80 s, so at 55 s only 5 s are left. A deadline already passed
    // gives zero, not a negative time.
    return std::max(std::min(deadline_, total_deadline_) - Clock::now(), Clock::duration::zero());
  }
  bool total_passed() const { return Clock::now() >= total_deadline_; }
  // Bytes moved: an idle limit starts again.
  void moved() {
    // Moves the idle deadline alone; the total deadline stays where the constructor put it, so
    // steady traffic cannot extend it.
    if (limit_ && idle_) deadline_ = Clock::now() + *limit_;
  }

 private:
  std::optional<std::chrono::milliseconds> limit_;
  bool idle_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point total_deadline_ = Clock::time_point::max();
};

// `op` within `left` (none: no limit); nothing when the time ran out first.
template <class T>
asio::awaitable<std::optional<T>> within(std::optional<Clock::duration> left, asio::awaitable<T> op) {
  // The result has two layers: an empty optional means the time ran out, while an operation that
  // failed in time comes back as a filled optional holding its error. Callers must test both.
  if (!left) co_return co_await std::move(op);
  // With no time left the operation is not even started.
  if (*left <= Clock::duration::zero()) co_return std::nullopt;
  auto timed = util::with_timeout(*left, std::move(op));
  auto done = co_await std::move(timed);
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

// Input out, output in, and the command's end, over an open exec channel.
asio::awaitable<util::Expected<ExecOutcome, SshError>> exchange(SshChannel channel, ExecRun run, ExecClock clock) {
  // `channel` and `run` are held by value in the coroutine frame, but run.input is only a view, so
  // its bytes must outlive this coroutine. The phases run in order: input, end of file, output,
  // then the exit.
  ExecOutcome out;
  auto stop = [&run] { return run.cancelled && run.cancelled(); };

  const bool has_source = static_cast<bool>(run.input_source);
  // A source counts as input even if it turns out empty; this later decides whether a cancel is
  // still heeded while reading.
  const bool has_input = has_source || !run.input.empty();
  const uint64_t total = has_source ? run.input_size : run.input.size();
  uint64_t sent = 0;
  std::string_view piece = run.input;
  for (;;) {
    // An empty piece means the fixed input is used up, or that the source must be asked again. The
    // source is called only after its previous piece was written in full, as that view dies with
    // the next call.
    if (piece.empty()) {
      if (!has_source) break;
      auto reading = run.input_source();
      auto next = co_await std::move(reading);
      if (!next) {
        // The channel is closed without end of file, so the command is not told that a truncated
        // input was complete.
        out.input_error = std::move(next).error();
        co_await channel.close();
        co_return out;
      }
      if (next->empty()) break;
      piece = *next;
    }
    if (stop()) {
      out.cancelled = true;
      co_await channel.close();
      co_return out;
    }
    // `input_chunk` must be above zero, or the piece would never shrink. A 2.5 MiB input with 1
    // MiB chunks goes out as 1, 1 and 0.5 MiB, with a cancel check and a progress call for each.
    const std::size_t n = std::min(run.input_chunk, piece.size());
    auto writing = channel.write_all(asio::const_buffer(piece.data(), n));
    auto written = co_await within(clock.left(), std::move(writing));
    if (!written) {
      out.timed_out = true;
      co_await channel.close();
      co_return out;
    }
    auto& w = *written;
    clock.moved();
    if (!w) {
      // A failed write does not end the exchange: the output and exit are still read, since they
      // may tell why the command stopped taking input.
      out.write_error = std::move(w).error();
      break;
    }
    piece.remove_prefix(n);
    sent += n;
    // A file that grew while it was read counts what was sent.
    if (run.on_input) run.on_input(sent, std::max(total, sent));
  }
  if (!out.write_error) {
    auto ending = channel.send_eof();
    auto e = co_await within(clock.left(), std::move(ending));
    if (!e) {
      out.timed_out = true;
      co_await channel.close();
      co_return out;
    }
    if (!*e) out.write_error = std::move(*e).error();
  }

  std::optional<util::Prefaulter> prefault;
  if (run.sink) {
    out.output.reserve(kSinkPiece);
  } else if (run.expected_output > 0) {
    // The caller's estimate is capped by what may be read at all: an expected 5 GiB with a 10 MiB
    // output limit reserves 10 MiB.
    const uint64_t want = std::min({run.expected_output, run.output_limit, kMaxReserve});
    util::reserve_large(out.output, static_cast<std::size_t>(want));
    prefault.emplace(out.output.data(), out.output.capacity());
  }
  // Output goes into the reserved room while there is some (one copy less), else
  // through buf. The string's size runs ahead of `filled` by whole steps, so each byte
  // of the room is zeroed once rather than at every read. A sink gets the room's bytes
  // each time it is full.
  std::vector<char> buf(kReadBuffer);
  // Bytes of out.output that hold real data. The string's size may be larger, so each path that
  // hands the string on must first cut it back to `filled`.
  std::size_t filled = 0;
  uint64_t handed = 0;  // bytes the sink took
  auto hand_over = [&] {
    out.output.resize(filled);
    handed += filled;
    filled = 0;
    const bool ok = run.sink(out.output);
    out.output.clear();
    // The sink may have moved the buffer away, leaving little capacity; the next piece needs its
    // full room again.
    if (out.output.capacity() < kSinkPiece) out.output.reserve(kSinkPiece);
    return ok;
  };
  for (;;) {
    // With input, the command's end is awaited even when a stop comes now: all was sent.
    if (!has_input && stop()) {
      out.output.resize(filled);
      out.cancelled = true;
      co_await channel.close();
      co_return out;
    }
    // Handing over before the room drops below kMinInPlace keeps sink output on the in-place path,
    // so the string does not grow past its piece.
    if (run.sink && out.output.capacity() - filled < kMinInPlace && !hand_over()) {
      out.sink_failed = true;
      co_await channel.close();
      co_return out;
    }
    if (out.output.size() - filled < kMinInPlace && out.output.capacity() - filled >= kMinInPlace) {
      // The new size stays within the capacity, so this never reallocates and the prefaulted
      // memory stays where it is.
      out.output.resize(std::min(out.output.capacity(), filled + kRoomStep));
    }
    // One read takes at most 256 KiB, so limits, cancel and progress are looked at regularly even
    // with megabytes of room.
    const std::size_t room = std::min(out.output.size() - filled, kReadBuffer);
    const bool in_place = room >= kMinInPlace;
    auto dest = in_place ? asio::buffer(out.output.data() + filled, room) : asio::buffer(buf);
    auto reading = channel.read_some(dest);
    auto got = co_await within(clock.left(), std::move(reading));
    if (!got) {
      out.output.resize(filled);
      out.timed_out = true;
      co_await channel.close();
      co_return out;
    }
    auto& n = *got;
    if (!n) {
      out.output.resize(filled);
      // The command may have ended before taking all its input; its exit says why.
      if (out.write_error) break;
      co_return util::unexpected(std::move(n).error());
    }
    // Zero bytes marks the end of the output; the exit is still to come.
    if (*n == 0) break;
    clock.moved();
    if (in_place) {
      filled += *n;
    } else {
      // Growing past the reservation may move the buffer: the prefaulter must be done.
      if (prefault) prefault.reset();
      // Cuts off the zeroed room beyond `filled`, or the append would leave a gap of zeros in the
      // data. If the append enlarges the capacity enough, later reads go in place again.
      out.output.resize(filled);
      out.output.append(buf.data(), *n);
      filled = out.output.size();
    }
    if (run.on_output) run.on_output(handed + filled);
    // Output of exactly the limit passes; the first byte beyond it stops the command. Bytes
    // already given to the sink count too.
    if (handed + filled > run.output_limit) {
      out.output.resize(filled);
      out.over_limit = true;
      co_await channel.close();
      co_return out;
    }
  }
  out.output.resize(filled);
  auto closing = channel.wait_closed();
  auto closed = co_await within(clock.left(), std::move(closing));
  if (!closed) {
    out.timed_out = true;
    co_await channel.close();
    co_return out;
  }
  out.exit = std::move(*closed);
  // The last, partly filled piece is handed over only after the command's end was seen, whatever
  // its exit status; the caller must still check `exit` before using what the sink got.
  if (run.sink && filled > 0 && !hand_over()) out.sink_failed = true;
  co_return out;
}

// Opens the channel and runs the command, on the connection's strand: there the
// channel's reads and writes need no thread hop each (the hooks are called there too),
// and the time limit's timer and the channel share one strand.
asio::awaitable<util::Expected<ExecOutcome, SshError>> exec_on_strand(SshConnection* connection, std::string command,
                                                                      ExecRun run) {
  ExecClock clock(run.time_limit, run.limit_is_idle, run.total_limit);
  auto opening = connection->open_exec(std::move(command));
  auto opened = co_await within(clock.left(), std::move(opening));
  if (!opened) {
    ExecOutcome out;
    out.timed_out = true;
    out.past_total_limit = clock.total_passed();
    co_return out;
  }
  if (!*opened) co_return util::unexpected(std::move(*opened).error());
  // The clock is copied, so idle restarts inside exchange are not seen here. The total deadline
  // never moves, so total_passed() on this copy still answers correctly.
  auto running = exchange(std::move(**opened), std::move(run), clock);
  auto out = co_await std::move(running);
  if (out && out->timed_out) out->past_total_limit = clock.total_passed();
  co_return out;
}

}  // namespace

// `connection` is a plain pointer used after a hop to the strand, so the caller must keep it alive
// until the result arrives.
asio::awaitable<util::Expected<ExecOutcome, SshError>> run_exec(SshConnection* connection, std::string command,
                                                                ExecRun run) {
  auto op = exec_on_strand(connection, std::move(command), std::move(run));
  auto on_strand = asio::co_spawn(connection->strand_executor(), std::move(op), asio::use_awaitable);
  co_return co_await std::move(on_strand);
}

}  // namespace detail

asio::awaitable<util::Expected<std::string, SshError>> SshConnection::exec_raw(std::string command) {
  detail::ExecRun run;
  // A fixed limit from the channel's opening, not an idle one: a command that keeps printing is
  // still stopped when it runs out.
  run.time_limit = command_limit();
  run.output_limit = command_output_limit();
  auto r = co_await detail::run_exec(this, std::move(command), std::move(run));
  if (!r) co_return util::unexpected(std::move(r).error());
  if (r->timed_out || r->over_limit) {
    co_return util::unexpected(detail::stopped_error(*r, command_limit(), command_output_limit()));
  }
  // The failure text comes from standard output, so a command whose reason should be seen must
  // send its standard error there, as mkdir_command does.
  if (auto failed = detail::exit_failure(r->exit, util::utf8_excerpt(r->output))) {
    co_return util::unexpected(std::move(*failed));
  }
  co_return std::move(r->output);
}

// Converts the output to valid UTF-8, which may change bytes; exec_raw is the one to use where
// names must stay exact.
asio::awaitable<util::Expected<std::string, SshError>> SshConnection::exec_command(std::string command) {
  auto running = exec_raw(std::move(command));
  auto r = co_await std::move(running);
  if (!r) co_return util::unexpected(std::move(r).error());
  co_return util::lossy_utf8(*r);
}

asio::awaitable<util::Expected<void, SshError>> SshConnection::exec_ensure_dir(std::string path) {
  std::string command = mkdir_command(path);
  auto r = co_await exec_command(std::move(command));
  if (!r) co_return util::unexpected(std::move(r).error());
  co_return util::Expected<void, SshError>{};
}

asio::awaitable<util::Expected<std::string, SshError>> SshConnection::resolve_path(std::string path) {
  std::string command = resolve_command(path);
  auto r = co_await exec_raw(std::move(command));
  if (!r) co_return util::unexpected(std::move(r).error());
  // Byte for byte but for the line break pwd ends with: a directory's name may end
  // in blanks.
  std::string resolved = std::move(*r);
  // Removes a single line break, so a directory whose own name ends in one keeps it.
  if (!resolved.empty() && resolved.back() == '\n') resolved.pop_back();
  co_return resolved;
}

asio::awaitable<util::Expected<std::pair<std::string, std::vector<RemoteEntry>>, SshError>>
SshConnection::exec_list_dir(std::string path) {
  auto resolved = co_await resolve_path(path);
  // A failed resolve is no error here: the path may be a file, which `cd` refuses but the listing
  // command shows as one entry. The path as given is returned then.
  std::string where = resolved ? std::move(*resolved) : path;
  std::string command = list_command(path);
  auto listing = co_await exec_raw(std::move(command));
  if (!listing) co_return util::unexpected(std::move(listing).error());
  co_return std::make_pair(std::move(where), parse_listing(*listing));
}

std::optional<RemoteEntry> SshConnection::parse_ls_line(std::string_view line) {
  // The `ssh::` qualifier selects the free function; without it the member would call itself.
  return ssh::parse_ls_line(line);
}

asio::awaitable<util::Expected<FileContent>> SshConnection::read_file(std::string path, uint64_t max_size) {
  std::string size_command = read_size_command(path);
  auto size_text = co_await exec_command(std::move(size_command));
  if (!size_text) co_return util::unexpected(detail::size_query_error(std::move(size_text).error(), path).display());
  // An answer that is no number parses as 0 and passes the check below, so the limits on the read
  // itself must hold without this size. They also cover a file that grows after the query.
  const uint64_t size = parse_size(*size_text);
  if (size > max_size) co_return util::unexpected(too_large(size, max_size));

  std::string mime_query = mime_command(path);
  auto mime = co_await exec_command(std::move(mime_query));
  FileContent content;
  // A failed type query does not fail the read: the file is treated as binary, and base64 carries
  // any bytes.
  content.mime_type = mime ? std::string(util::trim_ascii(*mime)) : std::string(kOctetStream);
  if (content.mime_type.empty()) content.mime_type = std::string(kOctetStream);
  content.is_text = is_text_mime(content.mime_type);

  detail::ExecRun run;
  // Base64 needs more room than the file: for a maximum of 300 bytes, 101 * 4 = 404 characters
  // plus (404 / 64 + 1) * 2 = 14 for line breaks allow 418.
  run.output_limit = content.is_text ? max_size : base64_output_limit(max_size);
  run.time_limit = command_limit();
  run.limit_is_idle = true;
  run.total_limit = read_limit();
  if (content.is_text) run.expected_output = size;
  auto command = content.is_text ? cat_command(path) : base64_command(path);
  auto r = co_await detail::run_exec(this, std::move(command), std::move(run));
  if (!r) co_return util::unexpected(fmt::format("파일 읽기 실패: {}", r.error().display()));
  if (r->timed_out) {
    const auto limit = r->past_total_limit ? read_limit() : command_limit();
    co_return util::unexpected(fmt::format("파일 읽기 실패: {}", detail::stopped_error(*r, limit, 0).display()));
  }
  if (r->over_limit) {
    // Estimates the bytes behind the base64 text, four characters for three. Reading stopped
    // early, so the true size is unknown; the max() below keeps the reported number above the
    // limit.
    const uint64_t seen = content.is_text ? r->output.size() : r->output.size() / 4 * 3;
    co_return util::unexpected(too_large(std::max(seen, max_size + 1), max_size));
  }
  if (auto failed = detail::exit_failure(r->exit, util::utf8_excerpt(r->output))) {
    co_return util::unexpected(fmt::format("파일 읽기 실패: {}", failed->display()));
  }
  if (content.is_text) {
    std::string text = util::lossy_utf8(r->output);
    content.data.assign(text.begin(), text.end());
  } else {
    auto decoded = util::base64_decode(remove_white_space(r->output));
    if (!decoded) co_return util::unexpected(fmt::format("base64 디코딩 실패: {}", decoded.error()));
    // The output limit is rounded up, so slightly too large a file can pass it: with a maximum of
    // 300, 304 bytes encode to 408 characters and 6 breaks at 76 columns, 414 in all and under
    // 418.
    if (decoded->size() > max_size) co_return util::unexpected(too_large(decoded->size(), max_size));
    content.data.assign(decoded->begin(), decoded->end());
  }
  // Counts the bytes returned, which for text may differ from the queried size after the UTF-8
  // conversion.
  content.size = content.data.size();
  co_return content;
}

asio::awaitable<util::Expected<void>> SshConnection::write_file(std::string path, std::vector<uint8_t> content) {
  detail::ExecRun run;
  // A view into `content`, which lives in this coroutine's frame until run_exec is done. Empty
  // content sends end of file at once, and the command's redirection leaves an empty file.
  run.input = std::string_view(reinterpret_cast<const char*>(content.data()), content.size());
  run.input_chunk = 1 << 20;
  run.time_limit = command_limit();
  run.limit_is_idle = true;
  // The path is quoted whole, so a leading "~" is an ordinary character of the name here.
  std::string command = write_command(path, false);
  auto r = co_await detail::run_exec(this, std::move(command), std::move(run));
  if (!r) co_return util::unexpected(fmt::format("파일 쓰기 실패: {}", r.error().display()));
  if (r->timed_out) {
    co_return util::unexpected(
        fmt::format("파일 쓰기 실패: {}", detail::stopped_error(*r, command_limit(), 0).display()));
  }
  if (auto failed = detail::exit_failure(r->exit, util::utf8_excerpt(r->output))) {
    co_return util::unexpected(fmt::format("파일 쓰기 실패: {}", failed->display()));
  }
  // Looked at after the exit, whose failure says more than a broken write; a clean exit after a
  // failed write is still an error, as not all content was sent.
  if (r->write_error) co_return util::unexpected(fmt::format("파일 쓰기 실패: {}", r->write_error->display()));
  co_return util::Expected<void>{};
}

}  // namespace quorvel::core::ssh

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
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvel::core::ssh {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kMinInPlace = 16 * 1024;
constexpr std::size_t kRoomStep = 4 << 20;
// A size the remote host reports is only believed up to this much for the reservation.
constexpr uint64_t kMaxReserve = uint64_t{1} << 30;

// The shell's 128 + N for the usual signals.
uint32_t signal_exit_code(std::string_view name) {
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

SshError size_query_error(SshError e, std::string_view path) {
  if (e.kind() == SshError::Kind::CommandFailed && e.exit_code() == kNotRegularExit) {
    return SshError::command_failed(kNotRegularExit,
                                    fmt::format("일반 파일이 아닙니다: {}", util::lossy_utf8(path)));
  }
  return e;
}

std::optional<SshError> exit_failure(const ExitInfo& exit, std::string status_message) {
  if (exit.exit_signal) {
    return SshError::command_failed(signal_exit_code(*exit.exit_signal),
                                    fmt::format("SIG{} 시그널로 종료됨", *exit.exit_signal));
  }
  if (exit.exit_status && *exit.exit_status != 0) {
    return SshError::command_failed(*exit.exit_status, std::move(status_message));
  }
  return std::nullopt;
}

namespace {

// Input out, output in, and the command's end, over an open exec channel.
asio::awaitable<util::Expected<ExecOutcome, SshError>> exchange(SshChannel channel, ExecRun run) {
  ExecOutcome out;
  auto stop = [&run] { return run.cancelled && run.cancelled(); };

  const bool has_source = static_cast<bool>(run.input_source);
  const bool has_input = has_source || !run.input.empty();
  const uint64_t total = has_source ? run.input_size : run.input.size();
  uint64_t sent = 0;
  std::string_view piece = run.input;
  for (;;) {
    if (piece.empty()) {
      if (!has_source) break;
      auto reading = run.input_source();
      auto next = co_await std::move(reading);
      if (!next) {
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
    const std::size_t n = std::min(run.input_chunk, piece.size());
    auto w = co_await channel.write_all(asio::const_buffer(piece.data(), n));
    if (!w) {
      out.write_error = std::move(w).error();
      break;
    }
    piece.remove_prefix(n);
    sent += n;
    // A file that grew while it was read counts what was sent.
    if (run.on_input) run.on_input(sent, std::max(total, sent));
  }
  if (!out.write_error) {
    auto e = co_await channel.send_eof();
    if (!e) out.write_error = std::move(e).error();
  }

  std::optional<util::Prefaulter> prefault;
  if (run.sink) {
    out.output.reserve(kSinkPiece);
  } else if (run.expected_output > 0) {
    const uint64_t want = std::min({run.expected_output, run.output_limit, kMaxReserve});
    util::reserve_large(out.output, static_cast<std::size_t>(want));
    prefault.emplace(out.output.data(), out.output.capacity());
  }
  // Output goes into the reserved room while there is some (one copy less), else
  // through buf. The string's size runs ahead of `filled` by whole steps, so each byte
  // of the room is zeroed once rather than at every read. A sink gets the room's bytes
  // each time it is full.
  std::vector<char> buf(kReadBuffer);
  std::size_t filled = 0;
  uint64_t handed = 0;  // bytes the sink took
  auto hand_over = [&] {
    out.output.resize(filled);
    handed += filled;
    filled = 0;
    const bool ok = run.sink(out.output);
    out.output.clear();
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
    if (run.sink && out.output.capacity() - filled < kMinInPlace && !hand_over()) {
      out.sink_failed = true;
      co_await channel.close();
      co_return out;
    }
    if (out.output.size() - filled < kMinInPlace && out.output.capacity() - filled >= kMinInPlace) {
      out.output.resize(std::min(out.output.capacity(), filled + kRoomStep));
    }
    const std::size_t room = std::min(out.output.size() - filled, kReadBuffer);
    const bool in_place = room >= kMinInPlace;
    auto dest = in_place ? asio::buffer(out.output.data() + filled, room) : asio::buffer(buf);
    auto n = co_await channel.read_some(dest);
    if (!n) {
      out.output.resize(filled);
      // The command may have ended before taking all its input; its exit says why.
      if (out.write_error) break;
      co_return util::unexpected(std::move(n).error());
    }
    if (*n == 0) break;
    if (in_place) {
      filled += *n;
    } else {
      // Growing past the reservation may move the buffer: the prefaulter must be done.
      if (prefault) prefault.reset();
      out.output.resize(filled);
      out.output.append(buf.data(), *n);
      filled = out.output.size();
    }
    if (run.on_output) run.on_output(handed + filled);
    if (handed + filled > run.output_limit) {
      out.output.resize(filled);
      out.over_limit = true;
      co_await channel.close();
      co_return out;
    }
  }
  out.output.resize(filled);
  out.exit = co_await channel.wait_closed();
  if (run.sink && filled > 0 && !hand_over()) out.sink_failed = true;
  co_return out;
}

}  // namespace

asio::awaitable<util::Expected<ExecOutcome, SshError>> run_exec(SshConnection* connection, std::string command,
                                                                ExecRun run) {
  auto opened = co_await connection->open_exec(std::move(command));
  if (!opened) co_return util::unexpected(std::move(opened).error());
  // On the connection's strand the channel's reads and writes need no thread hop each;
  // the hooks are then called there too.
  const auto strand = opened->executor();
  auto op = exchange(std::move(*opened), std::move(run));
  auto on_strand = asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  co_return co_await std::move(on_strand);
}

}  // namespace detail

asio::awaitable<util::Expected<std::string, SshError>> SshConnection::exec_command(std::string command) {
  detail::ExecRun run;
  auto r = co_await detail::run_exec(this, std::move(command), std::move(run));
  if (!r) co_return util::unexpected(std::move(r).error());
  std::string text = util::lossy_utf8(r->output);
  if (auto failed = detail::exit_failure(r->exit, text)) co_return util::unexpected(std::move(*failed));
  co_return text;
}

asio::awaitable<util::Expected<void, SshError>> SshConnection::exec_ensure_dir(std::string path) {
  std::string command = mkdir_command(path);
  auto r = co_await exec_command(std::move(command));
  if (!r) co_return util::unexpected(std::move(r).error());
  co_return util::Expected<void, SshError>{};
}

asio::awaitable<util::Expected<std::string, SshError>> SshConnection::resolve_path(std::string path) {
  std::string command = resolve_command(path);
  auto r = co_await exec_command(std::move(command));
  if (!r) co_return util::unexpected(std::move(r).error());
  co_return std::string(util::trim_ascii(*r));
}

asio::awaitable<util::Expected<std::pair<std::string, std::vector<RemoteEntry>>, SshError>>
SshConnection::exec_list_dir(std::string path) {
  auto resolved = co_await resolve_path(path);
  std::string where = resolved ? std::move(*resolved) : path;
  std::string command = list_command(path);
  auto listing = co_await exec_command(std::move(command));
  if (!listing) co_return util::unexpected(std::move(listing).error());
  co_return std::make_pair(std::move(where), parse_listing(*listing));
}

std::optional<RemoteEntry> SshConnection::parse_ls_line(std::string_view line) {
  return ssh::parse_ls_line(line);
}

asio::awaitable<util::Expected<FileContent>> SshConnection::read_file(std::string path, uint64_t max_size) {
  std::string size_command = read_size_command(path);
  auto size_text = co_await exec_command(std::move(size_command));
  if (!size_text) co_return util::unexpected(detail::size_query_error(std::move(size_text).error(), path).display());
  const uint64_t size = parse_size(*size_text);
  if (size > max_size) co_return util::unexpected(too_large(size, max_size));

  std::string mime_query = mime_command(path);
  auto mime = co_await exec_command(std::move(mime_query));
  FileContent content;
  content.mime_type = mime ? std::string(util::trim_ascii(*mime)) : std::string(kOctetStream);
  if (content.mime_type.empty()) content.mime_type = std::string(kOctetStream);
  content.is_text = is_text_mime(content.mime_type);

  detail::ExecRun run;
  run.output_limit = content.is_text ? max_size : base64_output_limit(max_size);
  if (content.is_text) run.expected_output = size;
  auto command = content.is_text ? cat_command(path) : base64_command(path);
  auto r = co_await detail::run_exec(this, std::move(command), std::move(run));
  if (!r) co_return util::unexpected(fmt::format("파일 읽기 실패: {}", r.error().display()));
  if (r->over_limit) {
    const uint64_t seen = content.is_text ? r->output.size() : r->output.size() / 4 * 3;
    co_return util::unexpected(too_large(std::max(seen, max_size + 1), max_size));
  }
  if (auto failed = detail::exit_failure(r->exit, util::lossy_utf8(r->output))) {
    co_return util::unexpected(fmt::format("파일 읽기 실패: {}", failed->display()));
  }
  if (content.is_text) {
    std::string text = util::lossy_utf8(r->output);
    content.data.assign(text.begin(), text.end());
  } else {
    auto decoded = util::base64_decode(remove_white_space(r->output));
    if (!decoded) co_return util::unexpected(fmt::format("base64 디코딩 실패: {}", decoded.error()));
    if (decoded->size() > max_size) co_return util::unexpected(too_large(decoded->size(), max_size));
    content.data.assign(decoded->begin(), decoded->end());
  }
  content.size = content.data.size();
  co_return content;
}

asio::awaitable<util::Expected<void>> SshConnection::write_file(std::string path, std::vector<uint8_t> content) {
  detail::ExecRun run;
  run.input = std::string_view(reinterpret_cast<const char*>(content.data()), content.size());
  run.input_chunk = 1 << 20;
  std::string command = write_command(path, false);
  auto r = co_await detail::run_exec(this, std::move(command), std::move(run));
  if (!r) co_return util::unexpected(fmt::format("파일 쓰기 실패: {}", r.error().display()));
  if (auto failed = detail::exit_failure(r->exit, util::lossy_utf8(r->output))) {
    co_return util::unexpected(fmt::format("파일 쓰기 실패: {}", failed->display()));
  }
  if (r->write_error) co_return util::unexpected(fmt::format("파일 쓰기 실패: {}", r->write_error->display()));
  co_return util::Expected<void>{};
}

}  // namespace quorvel::core::ssh

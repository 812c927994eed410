#pragma once
// One shell command over a fresh exec channel: optional standard input, standard output
// collected (up to a limit), and how the command ended. Shared by the file operations
// and the transfers.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/channel.hpp"
#include "ssh/connection.hpp"
#include "ssh/ssh_error.hpp"
#include "util/expected.hpp"

namespace quorvel::core::ssh::detail {

struct ExecRun {
  // Written to the command's standard input, then end of file (none: end of file at once).
  std::string_view input;
  std::size_t input_chunk = 65536;
  // Supplies the input piece by piece instead of `input`: each call gives the next piece
  // (valid until the next call; empty at the end) or a read error's text, which stops the
  // command (ExecOutcome::input_error). `input_size` is the total passed to on_input.
  std::function<boost::asio::awaitable<util::Expected<std::string_view>>()> input_source;
  uint64_t input_size = 0;
  // After each input chunk: (bytes written, total).
  std::function<void(uint64_t, uint64_t)> on_input;
  // After each piece of output: (bytes read so far).
  std::function<void(uint64_t)> on_output;
  // Asked before each chunk in either direction; true stops the command.
  std::function<bool()> cancelled;
  // Reading stops once more than this much output arrived.
  uint64_t output_limit = std::numeric_limits<uint64_t>::max();
  // From opening the channel to the command's end (ExecOutcome::timed_out); unset: none.
  std::optional<std::chrono::milliseconds> time_limit;
  // With time_limit: the limit counts from the last byte that moved either way, so a
  // long transfer that keeps moving is not cut.
  bool limit_is_idle = false;
  // From opening the channel to the command's end however bytes keep moving: with an
  // idle time_limit, a peer that sends a byte now and then cannot hold the command for
  // good (ExecOutcome::timed_out and past_total_limit); unset: none.
  std::optional<std::chrono::milliseconds> total_limit;
  // How much output the caller expects (a size query's answer): reserved up front, so a
  // large output is neither copied while it grows nor touched page by page twice.
  uint64_t expected_output = 0;
  // Takes the output piece by piece instead of collecting it (ExecOutcome::output then
  // stays empty): called with each full piece of about kSinkPiece bytes and with the
  // last one, it takes the bytes and may leave spare room in the string; false stops
  // the command (ExecOutcome::sink_failed).
  std::function<bool(std::string&)> sink;
};

inline constexpr std::size_t kSinkPiece = std::size_t{4} << 20;

struct ExecOutcome {
  std::string output;  // raw bytes
  ExitInfo exit;
  bool over_limit = false;
  bool timed_out = false;  // the channel was closed (and the command sent TERM)
  bool past_total_limit = false;  // with timed_out: it was ExecRun::total_limit that ran out
  bool cancelled = false;
  bool sink_failed = false;
  // A failed write of the input (the command may have ended early).
  std::optional<SshError> write_error;
  // The input source's error; the channel was closed without end of file.
  std::optional<std::string> input_error;
};

// Failure only when the channel cannot be opened or started (Protocol) or reading fails.
boost::asio::awaitable<util::Expected<ExecOutcome, SshError>> run_exec(SshConnection* connection, std::string command,
                                                                       ExecRun run);

// A non-zero exit status as CommandFailed with `status_message`, an exit by signal as
// CommandFailed with 128 + the signal's number and its name; nothing for a clean end (a
// channel closed without either counts as clean).
std::optional<SshError> exit_failure(const ExitInfo& exit, std::string status_message);

// The failure of a command that was stopped here (past its time limit, or past its
// output limit): CommandFailed with 143, as for the TERM it was sent, and the reason.
SshError stopped_error(const ExecOutcome& outcome, std::chrono::milliseconds time_limit, uint64_t output_limit);

// A size query's "exists but is no regular file" exit as its own text; other errors
// unchanged.
SshError size_query_error(SshError error, std::string_view path);

}  // namespace quorvel::core::ssh::detail

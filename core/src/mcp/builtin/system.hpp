#pragma once
// The built-in "system" server: the local time, one environment variable of this
// process, and running a program (without a shell) under a time limit.
//
// system_exec runs the child with stdin from /dev/null, no descriptor beyond 0-2, in
// a process group of its own; both output pipes are read while it runs and each keeps
// only its first and last 1,000 characters and a count, so a chatty child neither
// blocks on a full pipe nor fills memory. At the limit the whole group is killed. A
// call abandoned by its caller leaves the child running, but it is still killed at its
// deadline and reaped. A wait that fails (the child was reaped elsewhere, as with
// SIGCHLD ignored) is reported, and then nothing is signalled: the id is no longer ours.
//
// Thread-safety: the handler has no state; any number of calls may run at once.
#include "mcp/builtin/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::mcp::builtin {

class SystemHandler : public transport::BuiltinHandler {
 public:
  // Output left when a child has exited but something it started still holds its
  // pipes open: read for at most this long after the exit.
  static constexpr std::chrono::milliseconds kLingerAfterExit{250};

  std::string id() const override { return "system"; }
  types::InitializeResult server_info() const override;
  std::vector<types::ToolDefinition> list_tools() const override;
  boost::asio::awaitable<ToolOutcome> call_tool(std::string name, ToolArguments arguments) override;

  boost::asio::awaitable<ToolOutcome> system_time(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> system_env(ToolArguments arguments) const;
  boost::asio::awaitable<ToolOutcome> system_exec(ToolArguments arguments) const;

  // The system_time text for one instant, in the time zone the system sets now.
  static std::string time_text(std::chrono::system_clock::time_point now);
  // The first and last `limit` characters of a longer text, with the count left out.
  static std::string trim_output(std::string_view text, std::size_t limit);
};

// One output stream of a child as it arrives, decoded as UTF-8 (U+FFFD for invalid
// bytes, also across chunk borders) and kept as trim_output would keep it: memory stays
// bounded by the limit whatever the child writes. Not thread-safe.
class OutputCapture {
 public:
  explicit OutputCapture(std::size_t limit) : limit_(limit), tail_(limit) {}
  void feed(std::string_view bytes);
  // Ends the stream (an incomplete character at the end becomes U+FFFD) and returns
  // trim_output(<the whole text>, limit).
  std::string finish();
  // Bytes held, for checks that memory stays bounded.
  std::size_t held_bytes() const;

 private:
  void take(std::string_view valid_utf8);

  std::size_t limit_;
  std::string pending_;  // an incomplete character at the end of the last chunk
  std::string head_;
  std::size_t head_chars_ = 0;
  std::vector<char32_t> tail_;  // ring of the last characters
  std::size_t tail_next_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace quorvel::core::mcp::builtin

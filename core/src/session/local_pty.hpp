#pragma once
// A local shell in a pseudo-terminal: shell choice, its start-up configuration (login
// flag, TERM/COLORTERM, the working-directory hooks of bash and PowerShell), the start,
// and the transport a session actor drives (write, resize, output, kill).
//
// Output is read from the PTY master through an Asio descriptor by a small reader task
// (no blocking thread) into a bounded queue of at most 256 chunks of at most 4096
// bytes; a full queue stalls the reader, which stalls the shell. The queue ends when
// every holder of the slave side is gone (the shell and what it started) or the
// transport is dropped.
//
// The shell is always reaped: after the output ends the transport waits a bounded
// time for the real exit status (exit_status()), and dropping or killing it kills the
// shell's process group and reaps it. close() ends the whole session: the shell, its
// jobs and what they started, unless they left the session (setsid).
//
// Thread-safety: one LocalPtyTransport is used by one task at a time (the session
// actor); the reader task runs on its own strand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/channel.hpp"
#include "util/child_process.hpp"
#include "util/expected.hpp"
#include "util/flow_limits.hpp"

namespace quorvel::core::session {

// Set as PROMPT_COMMAND for bash: OSC 7 with host name and working directory.
inline constexpr std::string_view kBashCwdHook = R"(printf '\033]7;file://%s%s\033\\' "$HOSTNAME" "$PWD")";
// The last of the four PowerShell arguments ("-NoLogo", "-NoExit", "-Command", this).
inline constexpr std::string_view kPowerShellCwdHook =
    R"($__origPrompt = if (Test-Path Function:\prompt) { ${Function:prompt} } else { { "PS $($executionContext.SessionState.Path.CurrentLocation)$('>' * ($nestedPromptLevel + 1)) " } }; function global:prompt { $p = $pwd.Path.Replace('\','/'); [Console]::Write([char]27 + ']7;file://' + $env:COMPUTERNAME + '/' + $p + [char]27 + '\'); & $__origPrompt })";

// SHELL when set, valid UTF-8, not empty and existing; else the first existing of
// /bin/zsh and /bin/bash; else /bin/sh (unchecked).
std::string detect_default_shell();

struct LocalShellConfig {
  std::string shell_path;
  std::vector<std::string> args;  // after the optional login flag
  std::string working_dir;
  std::map<std::string, std::string> env;  // added to the shell's environment
  uint16_t cols = 80;
  uint16_t rows = 24;

  // The bash hook for a file stem "bash" (any case), the PowerShell arguments for
  // "pwsh"/"powershell", nothing for other shells.
  static LocalShellConfig from_detection(std::string shell_path, std::string working_dir, uint16_t cols,
                                         uint16_t rows);
};

// The argument list the shell starts with: "-l" first when the file name is exactly
// "sh", "bash" or "zsh", then config.args.
std::vector<std::string> shell_arguments(const LocalShellConfig& config);

struct LocalPtyOptions {
  // How long to wait for the shell's exit status once its output has ended before it is
  // killed (and reported as exited with 0).
  std::chrono::milliseconds exit_wait{std::chrono::seconds(3)};
  // How long the session's programs have to end after the hang-up of close() before
  // they are killed.
  std::chrono::milliseconds close_grace{std::chrono::milliseconds(500)};
};

class LocalPtyTransport {
 public:
  using Chunk = std::vector<std::uint8_t>;

  // Starts the shell; the error is the user-facing text of the failed step.
  static util::Expected<LocalPtyTransport> spawn(boost::asio::any_io_executor ex, LocalShellConfig config,
                                                 LocalPtyOptions options = {});

  LocalPtyTransport(LocalPtyTransport&&) noexcept;
  LocalPtyTransport& operator=(LocalPtyTransport&&) noexcept;
  ~LocalPtyTransport();

  // Writes every byte to the shell's input. Error: the system's text.
  boost::asio::awaitable<util::Expected<void>> write(std::vector<std::uint8_t> data);
  // Clamped to 1..65535 each. Error: "PTY resize 실패: {}".
  util::Expected<void> resize(uint32_t cols, uint32_t rows);
  // The output queue; closed (nullopt) once the output has ended.
  util::Receiver<Chunk>& output() { return output_; }
  // After the output ended: the exit code (128 + n for signal n), waiting at most
  // options.exit_wait; a shell still running then is killed and reported as 0.
  // Error: "child wait 실패: {}".
  boost::asio::awaitable<util::Expected<int32_t>> exit_status();
  // SIGKILL to the shell's process group; stops the reader. Reaping follows in close().
  util::Expected<void> kill();
  // Hangs up: closes the master (input still queued in the terminal is dropped), sends
  // SIGHUP and SIGCONT to every process of the shell's session, SIGKILL after
  // options.close_grace to what is left, waits until they are gone (bounded) and reaps
  // the shell.
  boost::asio::awaitable<void> close();

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  struct Reader;  // the reading handle and its strand

 private:
  LocalPtyTransport() = default;
  void stop_reader();

  std::optional<util::ChildProcess> child_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> writer_;
  std::shared_ptr<Reader> reader_;
  util::Receiver<Chunk> output_;
  LocalPtyOptions options_;
};

}  // namespace quorvel::core::session

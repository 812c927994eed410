#pragma once
// SshChannel: one SSH channel of an SshConnection as an asynchronous byte stream.
//
// Kinds: the interactive session channel (PTY + shell, or PTY + the inner ssh line
// through a jump host), exec channels, direct-tcpip channels and forwarded-tcpip
// channels that the server opens for a remote forward (SshConnection has the
// operations that create them).
//
// Flow control follows the SSH window:
// - read_some hands out what has arrived; data nobody reads stays buffered (at most
//   about two windows, ~2.5 MB, per channel) and the window is not reopened until the
//   reader takes it, so a slow reader slows the sender instead of filling memory.
// - write_some accepts what the peer's window admits right now (waiting while it is
//   closed or while the connection holds a full backlog of bytes the socket has not
//   taken yet) and returns that count;
//   the caller keeps the rest. write_all loops over write_some.
//
// Standard error (extended data) is discarded as it arrives unless the channel was
// opened with keep_stderr; then read_stderr_some reads it.
//
// Ends: read_some returns 0 at the peer's end of file (or when the channel closed);
// send_eof ends our direction. wait_closed waits for the channel to close and gives the
// exit status or exit signal, if the peer sent one. Dropping the SshChannel closes the
// channel (close and release run on the connection's strand).
//
// Errors: ChannelClosed when writing to a channel that the peer closed or that was
// closed here; Protocol with libssh's text when the connection itself failed or was
// closed.
//
// Thread-safety: every operation may be called from any thread or executor (it hops to
// the connection's strand and resumes the caller on its own executor). At most one
// read_some (or read_stderr_some) and one write operation may be outstanding at a time.
// A cancelled read or write (per-operation cancellation, e.g. from a parallel_group)
// completes with operation_aborted before taking or sending any byte.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ssh/ssh_error.hpp"
#include "util/expected.hpp"

namespace quorvel::core::ssh {

namespace detail {
class Reactor;
struct ChannelState;
}  // namespace detail

struct ExitInfo {
  std::optional<uint32_t> exit_status;  // "exit-status" request
  std::optional<std::string> exit_signal;  // "exit-signal" name without "SIG", e.g. "KILL"
  bool core_dumped = false;
  std::string error_message;  // from exit-signal
};

class SshChannel {
 public:
  SshChannel() = default;
  SshChannel(std::shared_ptr<detail::Reactor> reactor, std::shared_ptr<detail::ChannelState> state);
  SshChannel(SshChannel&&) noexcept = default;
  SshChannel& operator=(SshChannel&& other) noexcept;
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;
  ~SshChannel();

  bool valid() const { return state_ != nullptr; }

  // The connection's strand. A task that moves many chunks through this channel runs
  // fastest there: its reads and writes then need no hop to another thread.
  boost::asio::any_io_executor executor() const;

  // Up to buffer.size() bytes of standard output; 0 = end of file. The buffer must stay
  // valid until the operation completes. An empty buffer completes at once with 0.
  boost::asio::awaitable<util::Expected<size_t, SshError>> read_some(boost::asio::mutable_buffer buffer);
  // Standard error of a channel opened with keep_stderr (else: end of file at once).
  boost::asio::awaitable<util::Expected<size_t, SshError>> read_stderr_some(boost::asio::mutable_buffer buffer);

  // At least one byte of `data` (none for empty data), as many as the window admits.
  boost::asio::awaitable<util::Expected<size_t, SshError>> write_some(boost::asio::const_buffer data);
  boost::asio::awaitable<util::Expected<void, SshError>> write_all(boost::asio::const_buffer data);

  // Sends end of file (our direction is done); reading goes on.
  boost::asio::awaitable<util::Expected<void, SshError>> send_eof();

  // "window-change" on a PTY channel, without asking for a reply.
  boost::asio::awaitable<util::Expected<void, SshError>> change_pty_size(uint32_t cols, uint32_t rows);

  // Waits until the channel has closed (the peer closed it or close() was called) and
  // returns what the peer said about the exit. Data not yet read is discarded.
  boost::asio::awaitable<ExitInfo> wait_closed();

  // Sends end of file and close (if not yet sent); reads then return 0 and writes fail.
  boost::asio::awaitable<void> close();

 private:
  void release();
  std::shared_ptr<detail::Reactor> reactor_;
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace quorvel::core::ssh

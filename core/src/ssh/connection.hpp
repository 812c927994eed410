#pragma once
// SshConnection: the client end of one SSH-2 connection (libssh 0.10).
//
// One reactor per connection: the libssh session runs in non-blocking mode and every
// libssh call for it and its channels happens on the connection's strand. Readiness
// comes from an Asio descriptor on a duplicate of the session's socket; incoming
// packets are processed as they arrive, so channel data, window adjustments, closes and
// server-opened forwarded channels are handled whether or not an operation waits.
//
// Connect: Asio resolves and connects TCP, libssh runs the handshake on that socket.
// The limit (15 s unless ConnectOptions says otherwise) covers resolution, TCP connect
// and the first key exchange with the host-key check; authentication and the terminal's
// channel set-up have a limit of their own (30 s), which ends in Timeout as well. libssh's configuration files, agent, default keys and
// known-hosts handling stay off: exactly the given login method is tried, once. The
// host key is checked against the connection's own KnownHostsStore (trust on first
// use); a mismatch ends the connect before any authentication.
//
// All channels (shell, exec, direct-tcpip, forwarded-tcpip) are SshChannel streams
// (ssh/channel.hpp). The connection and its channels may be used from any thread; the
// SshConnection object itself (like any Asio I/O object) is owned by one task.
// Dropping or closing the connection disconnects; its channels then fail.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ssh/auth_method.hpp"
#include "ssh/channel.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/remote_file_types.hpp"
#include "ssh/ssh_error.hpp"
#include "util/expected.hpp"
#include "util/peer_limits.hpp"

namespace quorvel::core::ssh {

struct ConnectOptions {
  // Resolution + TCP connect + handshake.
  std::chrono::milliseconds handshake_limit{std::chrono::seconds(15)};
  // Authentication, then the terminal's channel with its PTY and shell (or inner line).
  std::chrono::milliseconds login_limit{std::chrono::seconds(30)};
  // Each remote command of the file operations and transfers: a query (ls, pwd, stat,
  // file, mkdir) must end within it; a command that carries file contents must not
  // stall (no byte either way) for that long.
  std::chrono::milliseconds command_limit{std::chrono::seconds(30)};
  // A file read's contents, from the command's start to its end, however they trickle:
  // the idle limit above alone lets a byte now and then hold a request for good.
  std::chrono::milliseconds read_limit{peer::kRemoteReadTime};
  std::uint64_t command_output_limit = peer::kCommandOutputBytes;
  // The known-hosts file; unset means KnownHostsStore::default_path().
  std::optional<std::filesystem::path> known_hosts_path;
  // Fail on a host key the store does not know instead of trusting it (a reconnect
  // must meet the key the user trusted, not whatever answers now).
  bool refuse_unknown_host_key = false;
};

// A channel the server opened for one of this connection's remote forwards.
struct ForwardedChannel {
  SshChannel channel;
  std::string address;  // the forward's address as the server names it
  uint16_t port = 0;    // the forward's bound port (the one the remote client connected to)
  std::string originator;
  uint16_t originator_port = 0;
};

// Validates the target of the inner ssh line of a jump host and builds it:
// ssh -o StrictHostKeyChecking=accept-new -p <port> -- '<user>'@'<host>'
// User and host must not be empty or start with "-" and must hold no white space or
// control characters; the host may be a name, an IPv4 address or a (bracketed) IPv6
// address.
util::Expected<std::string> inner_ssh_line(const std::string& host, uint16_t port, const std::string& username);

// The channels the server opens for a connection's remote forwards, as a handle that
// another task may hold: it outlives the SshConnection object, and accept() fails once
// the connection is gone. Up to 64 wait for a taker; the server's further opens are
// refused meanwhile.
class ForwardedChannels {
 public:
  ForwardedChannels() = default;
  boost::asio::awaitable<util::Expected<ForwardedChannel, SshError>> accept() const;

 private:
  friend class SshConnection;
  explicit ForwardedChannels(std::shared_ptr<detail::Reactor> reactor) : reactor_(std::move(reactor)) {}
  std::shared_ptr<detail::Reactor> reactor_;
};

class SshConnection {
 public:
  struct Connected;
  using Result = util::Expected<Connected, SshError>;

  // Connects through connect_with_plan (ssh/connect_mode.hpp), the one entry.

  SshConnection() = default;  // not connected (the state after a move)
  SshConnection(SshConnection&&) noexcept = default;
  SshConnection& operator=(SshConnection&& other) noexcept;
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;
  ~SshConnection();

  // The interactive channel opened by the connect (PTY + shell or inner ssh line).
  SshChannel& shell() { return shell_; }

  // A fresh session channel running `command` (exec with want-reply). Failure: Protocol, or
  // OverLimit (CommandLineBytes) for a command past peer::kCommandLineBytes, refused before
  // the channel opens.
  boost::asio::awaitable<util::Expected<SshChannel, SshError>> open_exec(std::string command,
                                                                         bool keep_stderr = false);
  // A direct-tcpip channel to host:port as seen from the server, confirmed by it.
  boost::asio::awaitable<util::Expected<SshChannel, SshError>> open_direct_tcpip(
      std::string host, uint16_t port, std::string originator_host = "127.0.0.1", uint16_t originator_port = 0);

  // "tcpip-forward": the server listens on address:port (0 = a free port in 61000-65535,
  // tried until the server takes one); returns the bound port. Channels for it arrive through accept_forwarded.
  // Each global request (this one and the cancel) has the command limit; past it, it
  // fails with Timeout, and so does every later one on the connection.
  boost::asio::awaitable<util::Expected<uint16_t, SshError>> request_remote_forward(std::string address,
                                                                                    uint16_t port);
  // "cancel-tcpip-forward" for address and the bound port.
  boost::asio::awaitable<util::Expected<void, SshError>> cancel_remote_forward(std::string address, uint16_t port);
  // The next forwarded-tcpip channel of any remote forward of this connection. Up to 64
  // wait here for a taker; the server's further opens are refused meanwhile.
  boost::asio::awaitable<util::Expected<ForwardedChannel, SshError>> accept_forwarded();
  ForwardedChannels forwarded_channels() const { return ForwardedChannels(reactor_); }

  // True when the connection goes to a jump host whose PTY channel runs the inner ssh
  // line: its forwards open on the gateway, not on the target. Thread-safe.
  bool through_jump_host() const;

  // Remote files as shell commands over exec channels (ssh/remote_files.cpp). Paths are
  // single-quoted; file contents travel on the channel, never in a command line.
  //
  // Standard output of `command` (lossy UTF-8). A non-zero exit status or an exit by
  // signal is CommandFailed; failing to open or start the channel is Protocol. A command
  // past command_limit() or past command_output_limit() bytes of output is stopped
  // (TERM, channel closed) and fails as CommandFailed with 143 and the reason.
  boost::asio::awaitable<util::Expected<std::string, SshError>> exec_command(std::string command);
  // Its raw bytes, under the same rules.
  boost::asio::awaitable<util::Expected<std::string, SshError>> exec_raw(std::string command);
  // mkdir -p; a leading "~" prefix is left for the remote shell to expand.
  boost::asio::awaitable<util::Expected<void, SshError>> exec_ensure_dir(std::string path);
  // The absolute path the remote shell resolves `path` to (cd + pwd).
  boost::asio::awaitable<util::Expected<std::string, SshError>> resolve_path(std::string path);
  // (resolved path, entries): directories first, then by lower-cased name.
  boost::asio::awaitable<util::Expected<std::pair<std::string, std::vector<RemoteEntry>>, SshError>>
  exec_list_dir(std::string path);
  // One line of `ls -la` output (long-iso or the classic date form).
  static std::optional<RemoteEntry> parse_ls_line(std::string_view line);
  // A regular file of at most max_size bytes; errors are display texts.
  boost::asio::awaitable<util::Expected<FileContent>> read_file(std::string path, uint64_t max_size);
  // Replaces the file with exactly `content` (the parent must exist).
  boost::asio::awaitable<util::Expected<void>> write_file(std::string path, std::vector<uint8_t> content);

  // Transfers (ssh/transfers.cpp). `progress` gets (bytes so far, total); `cancelled` is
  // asked between chunks and stops the transfer (DataTransfer) when it says yes.
  struct TransferHooks {
    std::function<void(uint64_t, uint64_t)> progress;
    std::function<bool()> cancelled;
    // Downloads only: takes the bytes piece by piece as they arrive (see
    // detail::ExecRun::sink) instead of collecting them; false stops the download
    // (DataTransfer).
    std::function<bool(std::string&)> sink;
  };
  // Where an upload's directories must be the user's own and how its bytes are cut: the
  // caller's settings.
  struct UploadOptions {
    // Directories at or below this root are made owner-only, and refused when they are
    // not the user's; empty: no such root.
    std::string private_root;
    // Bytes per write on the channel; 0 keeps the channel's default.
    std::size_t chunk_size = 0;
  };
  boost::asio::awaitable<util::Expected<void, SshError>> upload_data(std::vector<uint8_t> data,
                                                                     std::string remote_path, UploadOptions options,
                                                                     TransferHooks hooks);
  // Streams the local file (a regular file only); errors are display texts.
  boost::asio::awaitable<util::Expected<void>> upload_file(std::string local_path, std::string remote_path,
                                                           UploadOptions options, TransferHooks hooks);
  // The file's bytes (empty when hooks.sink took them).
  boost::asio::awaitable<util::Expected<std::string, SshError>> download_data(std::string remote_path,
                                                                              TransferHooks hooks);

  // False once the connection failed or was closed. Thread-safe.
  bool is_connected() const;
  // Sends disconnect and closes the socket; channels fail afterwards. Idempotent.
  boost::asio::awaitable<void> close();

  boost::asio::any_io_executor get_executor() const;
  // The strand its libssh session and channels run on.
  boost::asio::any_io_executor strand_executor() const;
  // The command limits it was connected with (ConnectOptions).
  std::chrono::milliseconds command_limit() const;
  std::chrono::milliseconds read_limit() const;
  std::uint64_t command_output_limit() const;

 private:
  friend struct ConnectImpl;
  SshConnection(std::shared_ptr<detail::Reactor> reactor, SshChannel shell);
  std::shared_ptr<detail::Reactor> reactor_;
  SshChannel shell_;
};

struct SshConnection::Connected {
  SshConnection connection;
  // Trusted, or Unknown for a first-seen key (now stored); absent only if no host-key
  // check happened.
  std::optional<HostKeyVerifyResult> verdict;
};

}  // namespace quorvel::core::ssh

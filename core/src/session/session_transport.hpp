#pragma once
// The transport a session actor owns: the SSH connection with its interactive channel,
// or a shell in a local PTY. Both hand their output over as a bounded queue of byte
// chunks (read by a small task of their own), so the actor can wait on it next to its
// other sources without losing anything; once that queue has ended, output_ended()
// says why (exit status, lost channel, failed status query).
//
// Thread-safety: used by one task (the session actor) at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "session/local_pty.hpp"
#include "ssh/connect_mode.hpp"
#include "ssh/connection.hpp"
#include "util/channel.hpp"
#include "util/expected.hpp"

namespace quorvel::core::session {

using OutputChunk = std::vector<std::uint8_t>;

// One step of a transport's output.
struct TransportOutput {
  struct Data {
    OutputChunk bytes;
  };
  struct Exited {
    int32_t code = 0;
  };
  struct Error {
    std::string text;
  };
  struct Closed {};
  std::variant<Data, Exited, Error, Closed> value;
};

// Chunks queued between the SSH channel and the actor; each is one read of the channel.
inline constexpr std::size_t kSshQueueChunks = 64;
inline constexpr std::size_t kSshChunkSize = 32 * 1024;

class SshTransport {
 public:
  explicit SshTransport(ssh::SshConnection connection);
  SshTransport(SshTransport&&) noexcept = default;
  SshTransport& operator=(SshTransport&&) noexcept = default;
  ~SshTransport();

  ssh::SshConnection& connection() { return connection_; }
  util::Receiver<OutputChunk>& output() { return output_; }
  // Waits while the SSH window is closed. Error: "SSH 프로토콜 오류: {}".
  boost::asio::awaitable<util::Expected<void>> write(std::vector<std::uint8_t> data);
  boost::asio::awaitable<util::Expected<void>> resize(uint32_t cols, uint32_t rows);
  // Exit status as a signed value, an exit signal as -1, else Closed.
  TransportOutput output_ended() const;
  // Disconnects (reason "by application"); errors are discarded.
  boost::asio::awaitable<void> close();

  struct Shared;

 private:
  ssh::SshConnection connection_;
  std::shared_ptr<Shared> shared_;
  util::Receiver<OutputChunk> output_;
};

// A transport its owner supplies instead of SSH or a PTY: the in-memory one of the
// tests. Same contract as the others; used by one task at a time.
class PluggedTransport {
 public:
  virtual ~PluggedTransport() = default;
  virtual util::Receiver<OutputChunk>& output() = 0;
  virtual boost::asio::awaitable<util::Expected<void>> write(std::vector<std::uint8_t> data) = 0;
  virtual boost::asio::awaitable<util::Expected<void>> resize(uint32_t cols, uint32_t rows) = 0;
  // Why the output ended, once it has.
  virtual boost::asio::awaitable<TransportOutput> output_ended() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

class SessionTransport {
 public:
  explicit SessionTransport(SshTransport ssh) : v_(std::move(ssh)) {}
  explicit SessionTransport(LocalPtyTransport pty) : v_(std::move(pty)) {}
  explicit SessionTransport(std::unique_ptr<PluggedTransport> plugged) : v_(std::move(plugged)) {}
  static SessionTransport ssh(ssh::SshConnection connection) { return SessionTransport(SshTransport(std::move(connection))); }

  // The SSH connection, or nullptr for a local PTY.
  ssh::SshConnection* ssh_connection();

  boost::asio::awaitable<util::Expected<void>> write(std::vector<std::uint8_t> data);
  boost::asio::awaitable<util::Expected<void>> resize(uint32_t cols, uint32_t rows);
  boost::asio::awaitable<void> close();

  // The output queue (nullopt once it has ended), and then why it ended.
  util::Receiver<OutputChunk>& output();
  boost::asio::awaitable<TransportOutput> output_ended();

 private:
  std::variant<SshTransport, LocalPtyTransport, std::unique_ptr<PluggedTransport>> v_;
};

// Opens the transport of a reconnect attempt; the error is the failure's display text.
using TransportConnector = std::function<boost::asio::awaitable<util::Expected<SessionTransport>>(
    ssh::ConnectPlan plan, ssh::ConnectOptions options)>;
// The connector of SSH sessions: a new connection by the plan.
boost::asio::awaitable<util::Expected<SessionTransport>> connect_ssh_transport(ssh::ConnectPlan plan,
                                                                              ssh::ConnectOptions options);

}  // namespace quorvel::core::session

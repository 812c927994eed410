#pragma once
// An in-memory session transport: a scripted shell that answers each write with output,
// a record of what the session did to each connection, and switches to fail the n-th
// operation, to drop the current connection, or to hold a reconnect attempt at a gate.
//
// One MemoryLink stands for the far side across reconnects: each transport it hands out
// is connection 1, 2, ... and writes, resizes and closes are logged with that number.
// Thread-safe: the test and the session's tasks may use it at once.
#include "session/session_transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

// The error of an operation the switch failed.
inline constexpr std::string_view kInjectedFailure = "memory transport: injected failure";
// The error of a write or resize on a dropped connection.
inline constexpr std::string_view kConnectionLost = "memory transport: connection lost";

class MemoryLink : public std::enable_shared_from_this<MemoryLink> {
 public:
  // What the far side prints for one write: output chunks, and an exit code when the
  // write ends the shell (after its output).
  struct Answer {
    std::vector<std::string> output;
    std::optional<int32_t> exit;
  };
  using Shell = std::function<Answer(const std::string& written)>;

  // `greeting` is printed by every new connection first.
  static std::shared_ptr<MemoryLink> make(boost::asio::any_io_executor ex, std::string greeting, Shell shell);

  // A connected transport (the next connection number).
  core::session::SessionTransport connect();
  // For ReconnectConfig::connect: each attempt takes the next scripted outcome (a
  // failure text, or none for success); with none left, attempts succeed.
  core::session::TransportConnector connector();
  void script_attempts(std::vector<std::optional<std::string>> outcomes);
  // Attempts wait until open_gate() (or succeed at once while it is open).
  void close_gate();
  void open_gate();

  // Fails the n-th (0-based) of all writes, resizes and output chunks over every
  // connection: a write or resize returns kInjectedFailure; a chunk is lost with its
  // connection (as drop()).
  void fail_at(int n);
  // Ends the current connection as a lost network does: its output stops (the session
  // sees it closed) and later writes fail with kConnectionLost.
  void drop();

  // Writes ("w<conn>:<bytes>"), resizes ("r<conn>:<cols>x<rows>"), closes ("c<conn>")
  // and dropped connections ("d<conn>"), in order.
  std::vector<std::string> log() const;
  // Where the switch hit: "write", "resize" or "output"; empty when it did not.
  std::string failed_operation() const;
  int connections() const;
  int attempts() const;

  struct Connection;

  // Parts of the transports' and attempts' work (public for their coroutines).
  bool take_fault(const char* what);
  void record(std::string entry);
  std::shared_ptr<Connection> current() const;
  boost::asio::any_io_executor executor() const { return ex_; }
  Answer answer(const std::string& written) const { return shell_(written); }
  const std::string& greeting() const { return greeting_; }
  // The outcome of the next attempt; waits at a closed gate.
  boost::asio::awaitable<std::optional<std::string>> next_attempt();

 private:
  MemoryLink(boost::asio::any_io_executor ex, std::string greeting, Shell shell);

  boost::asio::any_io_executor ex_;
  std::string greeting_;
  Shell shell_;
  mutable std::mutex m_;
  std::vector<std::string> log_;
  int ops_ = 0;
  int fail_at_ = -1;
  std::string failed_;
  int connections_ = 0;
  int attempts_ = 0;
  std::shared_ptr<Connection> current_;
  std::deque<std::optional<std::string>> outcomes_;
  bool gate_open_ = true;
};

}  // namespace quorvel::test

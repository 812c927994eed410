#pragma once
// The tasks of a local port forward: the listener that accepts local connections and
// hands them to the session actor, and the proxy that joins one accepted connection to
// its SSH channel. join_tcp_and_channel is the byte pump both local and remote
// forwards use.
//
// Pump: both directions at once, one buffer each (kProxyBufferSize), allocated once per
// connection.
// When one side reports end of stream the other side's sending half is shut down (for
// the channel: end of file) and the other direction goes on until it ends too; the
// first read or write error ends both. A stop signal, when given, ends both at once.
//
// Thread-safety: each task owns its sockets and channel; run each on a strand.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "events/event_bus.hpp"
#include "portforward/forwarded_connection.hpp"
#include "portforward/stop_signal.hpp"
#include "ssh/channel.hpp"
#include "util/channel.hpp"

namespace quorvel::core::portforward {

// 32 KiB: the largest data packet OpenSSH's server accepts on a tcpip channel. libssh
// turns every channel write into its own packet and its own send, so a smaller buffer
// multiplies the per-packet work on both ends (8 KiB ran at about 0.6 of `ssh -L`).
inline constexpr std::size_t kProxyBufferSize = 32768;

struct JoinResult {
  uint64_t tcp_to_ssh = 0;
  uint64_t ssh_to_tcp = 0;
  std::optional<std::string> error;  // the first read or write error
  bool stopped = false;              // ended by the stop signal
};

// `stop` may be null (never stopped).
boost::asio::awaitable<JoinResult> join_tcp_and_channel(boost::asio::ip::tcp::socket socket, ssh::SshChannel channel,
                                                        std::shared_ptr<StopSignal> stop);

struct ForwardListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::string forward_id;
  std::string session_id;
  events::EventSender events;
  std::string remote_host;
  uint16_t remote_port = 0;
  util::Sender<ForwardedConnection> connections;
  std::shared_ptr<StopSignal> stop;
};

// Accepts until accepting fails, the actor's queue is closed or the forward is stopped;
// then publishes ForwardClosed and closes the listener.
boost::asio::awaitable<void> run_forward_listener(ForwardListener listener);

// One forwarded connection, until both directions ended, an error or the stop.
boost::asio::awaitable<void> proxy_forward(boost::asio::ip::tcp::socket socket, ssh::SshChannel channel,
                                           std::string forward_id, std::shared_ptr<StopSignal> stop);

}  // namespace quorvel::core::portforward

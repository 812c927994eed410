#pragma once
// Admission of the relay's connections: one run's listener and its open connections, and
// which of them gives way when the run is full.
//
// Thread-safety: the table of connections sits behind its own mutex; add, remove and
// shutdown from any strand.
#include "mcp/relay/connection.hpp"
#include "mcp/relay/state.hpp"
#include "util/oneshot.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace quorvel::core::mcp::relay {

// The listener and open connections of one run.
class RunControl : public std::enable_shared_from_this<RunControl> {
 public:
  RunControl(boost::asio::any_io_executor ex, boost::asio::ip::tcp::acceptor acceptor, util::OneshotSender<Unit> closed)
      : ex_(std::move(ex)), acceptor_(std::move(acceptor)), closed_(std::move(closed)) {}

  boost::asio::any_io_executor executor() const { return ex_; }
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

  bool stopping() const {
    std::lock_guard lk(m_);
    return stopping_;
  }

  enum class Added { Yes, Stopping, Full };
  // Anything but Yes: the caller closes the connection. At the cap, the connection of
  // lowest rank that gives way (Connection::rank) is closed to make room: first those
  // without a valid token, oldest first, then idle kept-alive ones, longest idle first.
  // So neither idle nor refused connections can keep an agent out, and a connection with
  // a request in hand is never closed; only when every one holds is the new one refused.
  Added add(std::uint64_t id, const std::shared_ptr<Connection>& conn, std::size_t cap);
  void remove(std::uint64_t id) {
    std::lock_guard lk(m_);
    connections_.erase(id);
  }
  // Accept order and idle order, from one count.
  std::uint64_t next_id() { return last_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Runs on the acceptor's strand: closes the listener (freeing the port), then every
  // open connection on its own strand.
  void shutdown();

  // The listener has ended: the port is free for the next run.
  void listener_done() { closed_.send(Unit{}); }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::ip::tcp::acceptor acceptor_;
  util::OneshotSender<Unit> closed_;
  mutable std::mutex m_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> last_id_{0};
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;  // by id: oldest first
};

}  // namespace quorvel::core::mcp::relay

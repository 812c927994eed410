#pragma once
// One accepted connection of the relay: its socket, the deadline of the phase it is in,
// and its rank when a new connection needs its place.
//
// Thread-safety: used on the connection's strand, except rank() and evict(), which the
// accepting strand calls.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace quorvel::core::mcp::relay {

// The socket of one connection and the time limit of the phase it is in (idle, head,
// body, answer). One watchdog timer on the connection's strand checks the deadline, so
// moving the deadline is a plain store: no timer set and no cancelled wait handed to the
// strand per read or write. The watchdog wakes at most `period` apart; with `period` the
// shortest limit a new deadline never falls before the armed expiry, and the timer is
// re-armed early only for a shorter limit.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using clock = std::chrono::steady_clock;

  // `rank`: its place among those that give way (see rank()), the accept order.
  Connection(boost::asio::ip::tcp::socket socket, clock::duration period, std::uint64_t rank)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), period_(period), rank_(rank) {}

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  const boost::asio::ip::tcp::socket::executor_type& get_executor() { return socket_.get_executor(); }

  // On the connection's strand, once the connection is registered.
  void start() {
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // Answers are first written at once; the asynchronous write only takes what the
    // socket would not.
    socket_.non_blocking(true, ignored);
    arm(clock::now() + period_);
  }

  // The current phase must end within `limit` from now.
  void expires_after(clock::duration limit) {
    deadline_ = clock::now() + limit;
    if (deadline_ < armed_) arm(deadline_);
  }
  void expires_never() { deadline_ = clock::time_point::max(); }

  // An error of an operation the watchdog ended reads as a time-out.
  boost::system::error_code checked(boost::system::error_code ec) const {
    return ec && timed_out_ ? boost::system::error_code(boost::beast::error::timeout) : ec;
  }

  // Whether, and how soon, the connection gives way to a new one when the run is full:
  // kHolds while a request is in hand (from its complete head until its answer is out;
  // a refused one only until it is refused), otherwise the lowest rank goes first. A
  // connection with no complete head that has not yet shown a valid token, or one whose
  // request was refused or that closes after its answer, ranks by its accept order,
  // before every idle kept-alive one; these rank by when they went idle, the longest
  // idle first.
  // Set by the connection's strand, taken by the accepting one (evict).
  static constexpr std::uint64_t kHolds = 0;
  static constexpr std::uint64_t kIdle = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kEvicted = ~std::uint64_t{0};
  std::uint64_t rank() const { return rank_.load(std::memory_order_acquire); }
  // A complete head is in: from now on the connection holds its place. False when it was
  // chosen to give way first: the request is dropped with the connection.
  bool hold() { return rank_as(kHolds); }
  // False when it was chosen to give way meanwhile.
  bool give_way(std::uint64_t rank) { return rank_as(rank); }
  // Takes the connection's place if it still gives way at `seen`; the caller closes it.
  bool evict(std::uint64_t seen) {
    return seen != kHolds && seen != kEvicted &&
           rank_.compare_exchange_strong(seen, kEvicted, std::memory_order_acq_rel);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

 private:
  void arm(clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->on_timer(ec); });
  }

  void on_timer(boost::system::error_code ec) {
    if (ec || closed_) return;
    const auto now = clock::now();
    if (now >= deadline_) {
      timed_out_ = true;
      close();
      return;
    }
    arm(std::min(deadline_, now + period_));
  }

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point deadline_ = clock::time_point::max();
  clock::time_point armed_ = clock::time_point::max();
  bool timed_out_ = false;
  bool closed_ = false;
  std::atomic<std::uint64_t> rank_;

  // Never over kEvicted, which the accepting strand may set at any time.
  bool rank_as(std::uint64_t rank) {
    std::uint64_t r = rank_.load(std::memory_order_acquire);
    while (r != kEvicted && !rank_.compare_exchange_weak(r, rank, std::memory_order_acq_rel)) {
    }
    return r != kEvicted;
  }
};

}  // namespace quorvel::core::mcp::relay

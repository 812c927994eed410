/*
 * Carries bytes between a TCP socket and an SSH channel, and accepts the local connections that
 * need it. The listener loop wraps an accepted socket in a ForwardedConnection and sends it into a
 * queue; proxy_forward works on a socket and channel that are already paired, and logs how the
 * join ended. The join moves both into one shared Pipe, runs the two copy directions over it and
 * returns the result they left there. Long waits are raced against the stop signal, so a stop
 * cancels whatever is pending.
 */
#include "portforward/forward_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include "util/log.hpp"

namespace quorvel::core::portforward {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

auto& logger() { return util::log::Logger::get("quorvel_core::portforward"); }

// 1 MiB, which is 32 full reads of kProxyBufferSize (32 * 32768 = 1048576).
constexpr size_t kTurnAfter = 1u << 20;

// Held by shared_ptr in both directions, so the socket, channel and buffers outlive whichever
// coroutine ends last. Each direction has its own buffer and byte counter; result.error is shared,
// and the first text stored there stays.
struct Pipe {
  Pipe(tcp::socket s, ssh::SshChannel c) : sock(std::move(s)), channel(std::move(c)) {
    boost::system::error_code ignored;
    sock.non_blocking(true, ignored);  // for the synchronous reads of tcp_to_ssh
  }
  tcp::socket sock;
  ssh::SshChannel channel;
  std::array<char, kProxyBufferSize> up{};
  std::array<char, kProxyBufferSize> down{};
  JoinResult result;
};

// Records the first error and ends this direction; the other one is then cancelled.
[[noreturn]] void fail(Pipe& p, std::string text) {
  if (!p.result.error) p.result.error = std::move(text);
  // The exception's own text is not reported, because error is already set. The throw itself
  // matters: it is what makes the && in pump cancel the other direction.
  throw std::runtime_error("pipe failed");
}

asio::awaitable<void> tcp_to_ssh(std::shared_ptr<Pipe> p) {
  size_t since_turn = 0;
  for (;;) {
    // Straight from the socket while it holds data; only an empty socket makes us wait
    // (an asynchronous read would go around the event loop for every chunk).
    boost::system::error_code ec;
    const size_t n = p->sock.read_some(asio::buffer(p->up), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The wait suspends this coroutine, which already lets others run, so the count starts
      // again.
      since_turn = 0;
      auto [wec] = co_await p->sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) fail(*p, wec.message());
      continue;
    }
    if (ec == asio::error::eof) {
      // Returning normally instead of throwing keeps the && in pump waiting for ssh_to_tcp, so a
      // reply still on its way is delivered.
      auto sent = co_await p->channel.send_eof();
      if (!sent) fail(*p, sent.error().display());
      co_return;
    }
    if (ec) fail(*p, ec.message());
    auto written = co_await p->channel.write_all(asio::const_buffer(p->up.data(), n));
    if (!written) fail(*p, written.error().display());
    // Counted after the write succeeded, so a chunk that failed is not in the total.
    p->result.tcp_to_ssh += n;
    // A local sender faster than the connection would otherwise keep its strand (the
    // other direction, other channels, incoming packets) waiting.
    since_turn += n;
    if (since_turn >= kTurnAfter) {
      since_turn = 0;
      auto ex = co_await asio::this_coro::executor;
      // A post queues the resumption behind handlers that are already waiting; a dispatch could
      // carry on at once and give nobody a turn.
      auto turn = asio::post(ex, asio::use_awaitable);
      co_await std::move(turn);
    }
  }
}

asio::awaitable<void> ssh_to_tcp(std::shared_ptr<Pipe> p) {
  for (;;) {
    auto n = co_await p->channel.read_some(asio::buffer(p->down));
    if (!n) fail(*p, n.error().display());
    // Zero bytes mean the channel's end of stream. The socket's receiving half stays open, so
    // tcp_to_ssh can go on reading.
    if (*n == 0) {
      boost::system::error_code ignored;
      p->sock.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [ec, written] =
        co_await asio::async_write(p->sock, asio::buffer(p->down.data(), *n), asio::as_tuple(asio::use_awaitable));
    if (ec) fail(*p, ec.message());
    p->result.ssh_to_tcp += written;
  }
}

// Never throws (the stop race below needs a plain completion).
asio::awaitable<void> pump(std::shared_ptr<Pipe> p) {
  try {
    auto up = tcp_to_ssh(p);
    auto down = ssh_to_tcp(p);
    auto both = std::move(up) && std::move(down);
    co_await std::move(both);
  } catch (const std::exception& e) {
    // After fail the text is already there, so this fills it in for exceptions that came from
    // elsewhere.
    if (!p->result.error) p->result.error = e.what();
  }
}

}  // namespace

asio::awaitable<JoinResult> join_tcp_and_channel(tcp::socket socket, ssh::SshChannel channel,
                                                 std::shared_ptr<StopSignal> stop) {
  auto p = std::make_shared<Pipe>(std::move(socket), std::move(channel));
  if (!stop) {
    co_await pump(p);
  } else {
    auto work = pump(p);
    auto stopped = wait_stopped(stop);
    // The || is won by the first side that completes without an exception; it then cancels the
    // other and waits for it. Index 0 is the pump, index 1 the stop.
    auto first = std::move(work) || std::move(stopped);
    auto which = co_await std::move(first);
    if (which.index() == 1) {
      p->result.stopped = true;
      // Cancelling the pump makes its pending operation fail, which may leave an "aborted" text
      // here; a requested stop is not reported as an error.
      p->result.error.reset();
    }
  }
  // Reached after an error as well as after a normal end, since pump turns exceptions into
  // result.error. The sending half may be shut down already, so a failure here means nothing.
  boost::system::error_code ignored;
  p->sock.shutdown(tcp::socket::shutdown_send, ignored);
  p->sock.close(ignored);
  co_await p->channel.close();
  co_return p->result;
}

// Takes l by value, so the acceptor lives as long as the coroutine. l.stop must not be null:
// wait_stopped dereferences it. The exits from the loop are breaks, so the port is closed and
// ForwardClosed sent whichever one is taken.
asio::awaitable<void> run_forward_listener(ForwardListener l) {
  auto& log = logger();
  for (;;) {
    auto accept = l.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto stopped = wait_stopped(l.stop);
    auto first = std::move(accept) || std::move(stopped);
    auto which = co_await std::move(first);
    if (which.index() == 1) {
      log.info("포트 포워딩 닫힘, 리스너 중단", {{"forward_id", l.forward_id}});
      break;
    }
    auto [ec, sock] = std::move(std::get<0>(which));
    if (ec) {
      log.error(fmt::format("TCP accept 오류: {}", ec.message()), {{"forward_id", l.forward_id}});
      break;
    }
    boost::system::error_code ignored;
    // Small writes go out at once instead of waiting for earlier data to be acknowledged.
    sock.set_option(tcp::no_delay(true), ignored);
    std::string addr;
    // A peer that has already gone leaves addr empty; the connection is handed on all the same.
    if (auto peer = sock.remote_endpoint(ignored); !ignored) addr = fmt::format("{}:{}", peer.address().to_string(), peer.port());
    log.info("포트 포워딩 TCP 연결 수락", {{"forward_id", l.forward_id}, {"addr", addr}});
    ForwardedConnection c{l.forward_id, std::move(sock), l.remote_host, l.remote_port};
    auto send = l.connections.send(std::move(c));
    auto stopped_again = wait_stopped(l.stop);
    // The send may have to wait too, and without this second race a stop would go unnoticed
    // meanwhile.
    auto handed = std::move(send) || std::move(stopped_again);
    auto outcome = co_await std::move(handed);
    if (outcome.index() == 1) {
      log.info("포트 포워딩 닫힘, 리스너 중단", {{"forward_id", l.forward_id}});
      break;
    }
    if (!std::get<0>(outcome)) {
      log.info("Actor 종료로 리스너 중단", {{"forward_id", l.forward_id}});
      break;
    }
  }
  // Closed first, so that once "forward:closed" is out the port refuses connections.
  boost::system::error_code ignored;
  l.acceptor.close(ignored);
  l.events.send(events::CoreEvent::ForwardClosed{l.forward_id, l.session_id});
}

asio::awaitable<void> proxy_forward(tcp::socket socket, ssh::SshChannel channel, std::string forward_id,
                                    std::shared_ptr<StopSignal> stop) {
  auto r = co_await join_tcp_and_channel(std::move(socket), std::move(channel), std::move(stop));
  auto& log = logger();
  // error and stopped are not both set, because the join clears error when the stop wins.
  if (r.error) {
    log.debug(fmt::format("포워드 프록시 종료: {}", *r.error), {{"forward_id", forward_id}});
  } else if (r.stopped) {
    log.debug("포워드 프록시 종료: 포워딩 닫힘", {{"forward_id", forward_id}});
  } else {
    log.debug("포워드 프록시 정상 종료",
              {{"forward_id", forward_id}, {"tcp_to_ssh", r.tcp_to_ssh}, {"ssh_to_tcp", r.ssh_to_tcp}});
  }
}

}  // namespace quorvel::core::portforward

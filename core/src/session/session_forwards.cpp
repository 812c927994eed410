// The session requests of port forwarding: local forwards (bind, listener, handed-over
// connections) and remote relay access (remote forward, its channels, the remote files
// and the line typed into the shell).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "portforward/forward_proxy.hpp"
#include "portforward/port_forward.hpp"
#include "session/remote_access.hpp"
#include "session/session_actor.hpp"
#include "util/detached.hpp"
#include "util/log.hpp"
#include "util/timeout.hpp"

namespace quorvel::core::session {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

auto& forwards_logger() { return util::log::Logger::get("quorvel_core::session::actor"); }

// Its forward would listen on the gateway while the shell (and the variables) are on
// the target behind it.
constexpr std::string_view kJumpHostRefusal =
    "리버스 포워딩 실패: 점프 호스트(proxy_jump)로 연결된 세션에서는 원격 접근을 사용할 수 없습니다";
constexpr std::string_view kRemoteAccessEnded =
    "원격 접근 종료: 재연결된 연결에는 리버스 포워딩이 없습니다. 원격 접근을 다시 설정하세요";
constexpr std::string_view kBadToken = "리버스 포워딩 실패: 토큰 형식이 올바르지 않습니다";
// The remote addresses the relay's forward listens on: both that "localhost" may name.
constexpr const char* kForwardAddress = "127.0.0.1";
constexpr const char* kForwardAddressV6 = "::1";
// How often a port the server picked is given up for another because someone else
// listens on [::1] at it.
constexpr int kFreeOnBothAttempts = 8;
constexpr const char* kV6PortTaken = "원격 호스트의 [::1]:{} 포트를 다른 프로그램이 사용 중입니다";

struct HeldPort {
  uint16_t port = 0;
  bool on_ipv6 = false;
};

// The forward on 127.0.0.1 and on [::1] at the same port, so that no other user of the
// remote host can listen on either address "localhost" names (Node's fetch, for one,
// tries ::1 first) and get what an agent sends there. Where [::1] cannot be had while
// nobody listens there (the host has no IPv6 loopback, or the server may not use it),
// the forward stays on 127.0.0.1 alone. Where someone else listens on [::1] at the port,
// a port the server picked is given up for another, a requested one fails the set-up.
// Error: the display text of the failure.
asio::awaitable<util::Expected<HeldPort>> hold_loopback_port(ssh::SshConnection* conn, uint16_t requested,
                                                              std::string session_id) {
  auto& log = forwards_logger();
  const int attempts = requested == 0 ? kFreeOnBothAttempts : 1;
  for (int attempt = 1;; ++attempt) {
    auto asking = conn->request_remote_forward(kForwardAddress, requested);
    auto bound = co_await std::move(asking);
    if (!bound) co_return util::unexpected(bound.error().display());
    const uint16_t port = *bound;
    auto asking_v6 = conn->request_remote_forward(kForwardAddressV6, port);
    auto v6 = co_await std::move(asking_v6);
    if (v6) co_return HeldPort{port, true};
    // The server could not listen there: is someone else doing so?
    auto probing = conn->open_direct_tcpip(kForwardAddressV6, port);
    auto probe = co_await std::move(probing);
    if (!probe) {
      log.warn("IPv6 루프백 리버스 포워딩 불가, IPv4만 사용",
               {{"session_id", session_id}, {"remote_port", port}, {"error", v6.error().display()}});
      co_return HeldPort{port, false};
    }
    auto closing = probe->close();
    co_await std::move(closing);
    log.warn("원격 호스트의 [::1] 포트를 다른 프로그램이 사용 중", {{"session_id", session_id}, {"remote_port", port}});
    auto cancelling = conn->cancel_remote_forward(kForwardAddress, port);
    auto cancelled = co_await std::move(cancelling);
    if (!cancelled) {
      log.warn(fmt::format("SSH 리버스 포워딩 해제 실패: {}", cancelled.error().display()), {{"session_id", session_id}});
    }
    if (attempt >= attempts) co_return util::unexpected(fmt::format(fmt::runtime(kV6PortTaken), port));
  }
}

// Cancels the forward on 127.0.0.1 (and on [::1] when it holds that too); whether the
// one on 127.0.0.1 went. Failures are logged.
asio::awaitable<bool> cancel_loopback_port(ssh::SshConnection* conn, uint32_t port, bool on_ipv6,
                                           std::string session_id) {
  auto& log = forwards_logger();
  const auto p = static_cast<uint16_t>(port);
  if (on_ipv6) {
    auto cancelling = conn->cancel_remote_forward(kForwardAddressV6, p);
    auto v6 = co_await std::move(cancelling);
    if (!v6) log.warn(fmt::format("SSH 리버스 포워딩 해제 실패: {}", v6.error().display()), {{"session_id", session_id}});
  }
  auto cancelling = conn->cancel_remote_forward(kForwardAddress, p);
  auto cancelled = co_await std::move(cancelling);
  if (!cancelled) {
    log.warn(fmt::format("SSH 리버스 포워딩 해제 실패: {}", cancelled.error().display()), {{"session_id", session_id}});
  }
  co_return static_cast<bool>(cancelled);
}

util::Expected<tcp::acceptor> bind_loopback(asio::any_io_executor ex, uint16_t port) {
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(std::string(portforward::kLocalHost), std::to_string(port),
                                  tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return util::unexpected(std::string("could not resolve to any address"));
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    const auto ep = entry.endpoint();
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    return acceptor;
  }
  return util::unexpected(std::move(last_error));
}

bool token_ok(const std::string& token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

asio::awaitable<void> SessionActor::create_forward(SessionCommand::CreateForward request) {
  auto& log = forwards_logger();
  // A local shell has no SSH server to open channels on: refused before anything binds.
  auto ssh = ssh_mut();
  if (!ssh) {
    log.warn(fmt::format("세션 요청 거부: {}", ssh.error()), {{"session_id", session_id_}, {"request", "create_forward"}});
    event_tx_.send(events::CoreEvent::ForwardError{request.forward_id, session_id_, ssh.error()});
    co_return;
  }
  auto stop = request.stop ? request.stop : std::make_shared<portforward::StopSignal>();
  if (stop->stopped()) {
    // Closed before the actor got to it.
    event_tx_.send(events::CoreEvent::ForwardClosed{request.forward_id, session_id_});
    co_return;
  }
  asio::any_io_executor ex = io_executor_ ? *io_executor_ : co_await asio::this_coro::executor;
  auto acceptor = bind_loopback(ex, request.local_port);
  for (auto next = request.fallback_ports.begin(); !acceptor && next != request.fallback_ports.end(); ++next) {
    acceptor = bind_loopback(ex, *next);
  }
  if (!acceptor) {
    std::string text = fmt::format("포트 바인딩 실패: {}", acceptor.error());
    log.error(text, {{"forward_id", request.forward_id}});
    event_tx_.send(events::CoreEvent::ForwardError{request.forward_id, session_id_, std::move(text)});
    co_return;
  }
  boost::system::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  const uint16_t bound = ec ? request.local_port : local.port();
  event_tx_.send(events::CoreEvent::ForwardCreated{request.forward_id, session_id_, bound, request.remote_host,
                                                request.remote_port, portforward::suggested_url(bound)});
  forward_stops_[request.forward_id] = stop;
  portforward::ForwardListener listener{std::move(*acceptor), request.forward_id, session_id_, event_tx_,
                                        request.remote_host, request.remote_port, forward_tx_, std::move(stop)};
  util::spawn_detached(asio::make_strand(ex), portforward::run_forward_listener(std::move(listener)), "forward listener");
}

asio::awaitable<void> SessionActor::accept_forwarded(portforward::ForwardedConnection connection) {
  auto& log = forwards_logger();
  auto ssh = ssh_mut();
  if (!ssh) co_return;  // create_forward refuses local sessions; dropping closes it
  auto it = forward_stops_.find(connection.forward_id);
  std::shared_ptr<portforward::StopSignal> stop = it == forward_stops_.end() ? nullptr : it->second;
  if (stop && stop->stopped()) co_return;
  auto channel = co_await (*ssh)->open_direct_tcpip(connection.remote_host, connection.remote_port, "127.0.0.1", 0);
  if (!channel) {
    log.error(fmt::format("SSH direct-tcpip 채널 오픈 실패: {}", channel.error().display()),
              {{"forward_id", connection.forward_id}});
    co_return;  // only this connection is closed; the forward serves the next one
  }
  log.info("SSH direct-tcpip 채널 오픈 성공, 프록시 시작",
           {{"forward_id", connection.forward_id},
            {"remote", fmt::format("{}:{}", connection.remote_host, connection.remote_port)}});
  // On the connection's strand: every chunk then reaches libssh without a thread hop.
  auto ex = channel->executor();
  util::spawn_detached(ex,
                       portforward::proxy_forward(std::move(connection.stream), std::move(*channel),
                                                  std::move(connection.forward_id), std::move(stop)),
                       "forward connection");
}

void SessionActor::stop_forwards() {
  for (auto& [id, stop] : forward_stops_) stop->stop();
  forward_stops_.clear();
}

asio::awaitable<void> SessionActor::setup_remote_access(std::shared_ptr<FileJob> job) {
  auto& log = forwards_logger();
  auto& request = std::get<SessionCommand::SetupRemoteAccess>(job->command.value);
  auto ssh = ssh_mut();
  if (!ssh) {
    log.warn(fmt::format("세션 요청 거부: {}", ssh.error()),
             {{"session_id", session_id_}, {"request", "setup_remote_access"}});
    (void)request.reply.send(util::unexpected(ssh.error()));
    co_return;
  }
  ssh::SshConnection* conn = *ssh;
  if (conn->through_jump_host()) {
    log.warn(std::string(kJumpHostRefusal), {{"session_id", session_id_}});
    (void)request.reply.send(util::unexpected(std::string(kJumpHostRefusal)));
    co_return;
  }
  // The token is sourced by the remote shell and sent as a header: letters and digits only.
  if (request.token && !token_ok(*request.token)) {
    log.warn(std::string(kBadToken), {{"session_id", session_id_}});
    (void)request.reply.send(util::unexpected(std::string(kBadToken)));
    co_return;
  }
  // The addresses one by one, never "localhost": sshd binds a name on whichever of its
  // addresses are free, so another user holding the port on one of them would get the
  // bridge's token. A port taken on 127.0.0.1 fails the request instead.
  auto holding = hold_loopback_port(conn, request.remote_port, session_id_);
  auto held = co_await std::move(holding);
  if (!held) {
    const std::string err = held.error();
    log.error(fmt::format("SSH 리버스 포워딩 실패: {}", err), {{"session_id", session_id_}});
    std::string text = fmt::format("리버스 포워딩 실패: {}", err);
    publish_error(text);
    (void)request.reply.send(util::unexpected(std::move(text)));
    co_return;
  }
  const uint32_t port = held->port;
  if (!reverse_forwards_) reverse_forwards_ = std::make_shared<ReverseForwards>();
  reverse_forwards_->set(port, request.local_port, held->on_ipv6);
  if (!reverse_forwards_->serving) {
    reverse_forwards_->serving = true;
    asio::any_io_executor ex = io_executor_ ? *io_executor_ : co_await asio::this_coro::executor;
    util::spawn_detached(asio::make_strand(ex), serve_forwarded_channels(conn->forwarded_channels(), reverse_forwards_),
                         "reverse forward channels");
  }
  log.info("SSH 리버스 포워딩 설정 완료",
           {{"requested_port", request.remote_port}, {"actual_port", port}, {"local_port", request.local_port}});
  log.info("SSH 리버스 포워딩 활성화", {{"session_id", session_id_},
                                       {"remote_port", request.remote_port},
                                       {"actual_port", port},
                                       {"local_port", request.local_port}});

  // The files first (the token travels only on exec channels), then the line that sources them.
  auto written = co_await write_remote_private_file(conn, env_file_name(port), env_file(port, request.token), "600");
  if (written) {
    if (request.token) {
      written = co_await write_remote_private_file(conn, token_file_name(port), token_header_file(*request.token),
                                                   "600");
    } else {
      written = co_await remove_remote_file(conn, token_file_name(port));
    }
  }
  if (written) written = co_await write_remote_private_file(conn, kBridgeScriptName, bridge_script(), "700");
  if (written) {
    // A shell whose program reads no input would hold the line for good.
    const std::string line = source_line(port);
    auto typing = util::with_timeout(conn->command_limit(), write_input(std::vector<std::uint8_t>(line.begin(), line.end())));
    auto typed = co_await std::move(typing);
    if (!typed) {
      written = util::unexpected(ssh::SshError::timeout().display());
    } else {
      written = std::move(*typed);
    }
  }
  if (written) {
    (void)request.reply.send(port);
    co_return;
  }
  // A remote host without the files would find no relay: the forward goes again, and the
  // caller hears why (and takes the token out of the relay's table).
  std::string text = fmt::format("환경변수/브릿지 스크립트 주입 실패: {}", written.error());
  log.warn(text, {{"session_id", session_id_}});
  auto undoing = cancel_loopback_port(conn, port, reverse_forwards_->remove(port), session_id_);
  co_await std::move(undoing);
  (void)request.reply.send(util::unexpected(std::move(text)));
}

asio::awaitable<void> SessionActor::teardown_remote_access(std::shared_ptr<FileJob> job) {
  auto& log = forwards_logger();
  const uint16_t remote_port = std::get<SessionCommand::TeardownRemoteAccess>(job->command.value).remote_port;
  auto ssh = ssh_mut();
  if (!ssh) {
    log.warn(fmt::format("세션 요청 거부: {}", ssh.error()),
             {{"session_id", session_id_}, {"request", "teardown_remote_access"}});
    co_return;
  }
  // Channels the server still opens for the port are refused from now on (a teardown
  // taken past the waiting bound did that when it came).
  const bool on_ipv6 =
      job->taken_on_ipv6 ? *job->taken_on_ipv6 : reverse_forwards_ && reverse_forwards_->remove(remote_port);
  auto cancelling = cancel_loopback_port(*ssh, remote_port, on_ipv6, session_id_);
  if (co_await std::move(cancelling)) log.info("SSH 리버스 포워딩 해제", {{"remote_port", remote_port}});
}

void SessionActor::end_remote_access_after_reconnect() {
  auto old = std::exchange(reverse_forwards_, nullptr);
  if (!old || old->empty()) return;
  forwards_logger().warn(std::string(kRemoteAccessEnded), {{"session_id", session_id_}});
  publish_error(std::string(kRemoteAccessEnded));
}

}  // namespace quorvel::core::session

#include "mcp/relay/relay.hpp"

#include "mcp/relay/admission.hpp"
#include "mcp/relay/connection.hpp"
#include "mcp/relay/dispatch.hpp"
#include "mcp/relay/loopback.hpp"
#include "mcp/relay/wire.hpp"
#include "util/detached.hpp"
#include "util/http/read_bounds.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <exception>
#include <unordered_map>

namespace quorvel::core::mcp::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

util::log::Logger& relay_logger() { return util::log::Logger::get("quorvel_core::mcp::relay"); }

constexpr auto kAcceptLogInterval = std::chrono::seconds(1);

// Checks in order: loopback Host and Origin, path, token, method; then the dispatch.
// `authenticated` is set once the request's token is found in the run's table.
asio::awaitable<HttpAnswer> handle_request(const HeadParser::value_type* req, StreamBody* body,
                                           std::shared_ptr<RelayState> state, bool* authenticated,
                                           SessionSlot* slot, Caller* caller) {
  StageClock checking(state->stage_times.get(), StageTimes::Gate);
  bool host_ok = false;
  for (auto it = req->find(http::field::host); it != req->end() && it->name() == http::field::host; ++it) {
    host_ok = is_loopback_host(it->value());
    if (!host_ok) break;
  }
  if (!host_ok) co_return error_response(403, relay_text::kForbidden);
  for (auto it = req->find(http::field::origin); it != req->end() && it->name() == http::field::origin; ++it) {
    if (!is_loopback_origin(it->value())) co_return error_response(403, relay_text::kForbidden);
  }

  std::string_view target = req->target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/mcp" && path != "/mcp/") co_return error_response(404, relay_text::kNotFound);

  auto token_it = req->find("X-Quorvel-Token");
  bool token_ok = token_it != req->end();
  std::string_view token;
  if (token_ok) {
    token = token_it->value();
    for (unsigned char c : token) {
      if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) {
        token_ok = false;
        break;
      }
    }
  }
  if (!token_ok) co_return error_response(401, relay_text::kTokenRequired);

  std::optional<std::string> session_id;
  {
    // Every request passes here: lock() takes a free table at once, with no hop through
    // the executor.
    auto lock = state->session_tokens->lock();
    auto tokens = co_await std::move(lock);
    // Every entry is compared, each in constant time: the answer's timing says nothing
    // about how much of a guess was right.
    for (const auto& [key, entry] : *tokens) {
      if (util::constant_time_equal(key, token) && !session_id) session_id = entry.session_id;
    }
  }
  if (!session_id) co_return error_response(401, relay_text::kInvalidToken);
  *authenticated = true;

  if (req->method() == http::verb::get) co_return error_response(405, relay_text::kSseUnsupported);
  if (req->method() != http::verb::post) co_return error_response(405, relay_text::kMethodNotAllowed);
  // Refused before its body is read: a session at its share holds no more connections,
  // and busy sessions together leave a part of the cap to the others.
  const RelayLimits& l = state->limits;
  const Share share{l.session_requests, l.max_connections, l.session_requests};
  if (!slot->take(state->session_load, *session_id, &SessionLoad::Counts::requests, share)) {
    const peer::Bound bound = *slot->refusal();
    const Refusal r = refusal(bound, share.limit_of(bound));
    co_return error_response(r.status, r.text);
  }
  checking.stop();

  auto post = handle_post(body, std::move(state), std::move(*session_id), caller);
  co_return co_await std::move(post);
}

// Leaves the run's table and closes the socket however the connection task ends.
struct ConnectionEnd {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<RunControl> run;
  std::uint64_t id;
  ~ConnectionEnd() {
    run->remove(id);
    conn->close();
  }
};

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<RelayState> state,
                                       std::shared_ptr<RunControl> run, std::uint64_t conn_id) {
  ConnectionEnd end{conn, run, conn_id};
  const RelayLimits limits = state->limits;
  conn->start();
  // Capped, so that no line the peer sends (head, chunk size and extensions, trailer)
  // grows it without end: a line past the cap fails the read and ends the connection.
  beast::flat_buffer buffer = util::http::bounded_read_buffer(limits.header_limit);
  std::string failure;
  // Until a request shows a valid token, the whole wait for a request head is bounded by
  // the head limit, and the connection closes after its first answer: an idle or refused
  // connection does not hold its place for long.
  bool trusted = false;
  std::uint64_t idle_rank = 0;
  for (;;) {
    // Between requests a kept-alive connection is idle: it gives way, the longest idle first.
    if (trusted) conn->give_way(idle_rank);
    conn->expires_after(trusted ? limits.idle_timeout : limits.header_timeout);
    if (buffer.size() == 0) {
      auto [rec, n] = co_await conn->socket().async_read_some(buffer.prepare(4096), kAwait);
      auto ec = conn->checked(rec);
      if (ec) {
        if (!quiet_end(ec) && ec != beast::error::timeout) failure = ec.message();
        break;
      }
      buffer.commit(n);
    }
    StageTimes* stages = state->stage_times && state->stage_times->on.load(std::memory_order_relaxed)
                             ? state->stage_times.get()
                             : nullptr;
    const StageTimes::Sums stages_before = stages ? stages->sums() : StageTimes::Sums{};
    StageClock reading(stages, StageTimes::Read);
    std::optional<std::chrono::steady_clock::duration> head_limit;
    if (trusted) head_limit = limits.header_timeout;
    auto read_head = read_head_bytes(conn.get(), &buffer, limits.header_limit, head_limit);
    auto hec = co_await std::move(read_head);
    conn->expires_never();  // the handling has limits of its own (body, approval)
    HeadParser head;
    head.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    head.body_limit(boost::none);  // the body's own parser enforces the cap
    if (!hec) {
      soften_field_bytes(buffer);
      if (!parse_buffered(head, buffer, true, hec) && !hec) hec = http::error::need_more;
    }
    if (hec) {
      if (!quiet_end(hec)) failure = hec.message();
      break;
    }
    if (!conn->hold()) break;  // it gave way before its head was in
    reading.stop();
    const auto& req = head.get();
    const unsigned version = req.version();
    const bool head_only = req.method() == http::verb::head;
    bool keep_alive = req.keep_alive();
    StreamBody body(conn.get(), &buffer, &head, &limits, state->stage_times.get());
    HttpAnswer answer;
    SessionSlot slot;
    ConnectionCaller caller(conn.get());
    try {
      auto op = handle_request(&req, &body, state, &trusted, &slot, &caller);
      answer = co_await std::move(op);
    } catch (const std::exception& e) {
      relay_logger().error("요청 처리 중 예외", {{"error", std::string(e.what())}});
      answer = jsonrpc_error_response(std::nullopt, types::error_code::internal_error, relay_text::kInternalError);
    }
    if (body.broken() || !trusted || slot.refused()) keep_alive = false;
    // A request with no place in its session's share holds none while its refusal goes
    // out: refusals in flight never fill the cap.
    if (!slot.held() && !conn->give_way(conn_id)) break;

    StageClock writing(stages, StageTimes::Write);
    auto res = to_http(std::move(answer), version, keep_alive);
    if (head_only) res.body().clear();  // Content-Length stays that of the answer
    // Drawn before the answer goes out: connections run side by side, and one whose answer
    // left first is the longer idle, whichever of them gets back to its loop first.
    idle_rank = Connection::kIdle | run->next_id();
    auto write = write_answer(conn.get(), &res, limits.body_timeout, &slot);
    auto wec = co_await std::move(write);
    writing.stop();
    slot.release();  // its answer is out
    if (stages) stages->answered(stages_before);
    if (wec) {
      if (!quiet_end(wec)) failure = wec.message();
      break;
    }
    const bool unread = body.broken() || (!body.was_read() && !head.is_done());
    if (!keep_alive) {
      // Its answer is out: a closing connection gives way while it lingers.
      conn->give_way(conn_id);
      if (unread) {
        auto linger = linger_close(conn.get());
        co_await std::move(linger);
      }
      break;
    }
    if (!body.was_read()) {
      auto drain = discard_body(conn.get(), &buffer, &head, &limits);
      if (!co_await std::move(drain)) {
        auto linger = linger_close(conn.get());
        co_await std::move(linger);
        break;
      }
    }
  }
  if (!failure.empty()) relay_logger().error("HTTP 연결 처리 실패", {{"error", failure}});
}

asio::awaitable<void> listen(std::shared_ptr<RunControl> run, std::shared_ptr<RelayState> state) {
  const auto& l = state->limits;
  // Not below a few milliseconds, so that tiny limits cannot make the watchdog spin.
  const auto watch_period = std::max<std::chrono::steady_clock::duration>(
      std::min({l.header_timeout, l.body_timeout, l.idle_timeout}), std::chrono::milliseconds(10));
  // A failed accept (out of descriptors, most often) fails again at once while the
  // connection waits in the backlog: pause before the next try and log at most once a
  // second, or the loop spins and floods the log.
  asio::steady_timer backoff(run->acceptor().get_executor());
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  for (;;) {
    auto conn_ex = asio::make_strand(run->executor());
    auto [ec, socket] = co_await run->acceptor().async_accept(conn_ex, kAwait);
    if (run->stopping()) break;
    if (ec) {
      const auto now = std::chrono::steady_clock::now();
      if (!last_logged || now - *last_logged >= kAcceptLogInterval) {
        relay_logger().error("TCP accept 실패", {{"error", ec.message()}});
        last_logged = now;
      }
      backoff.expires_after(l.accept_backoff);
      auto [wec] = co_await backoff.async_wait(kAwait);
      (void)wec;
      if (run->stopping()) break;
      continue;
    }
    std::uint64_t id = run->next_id();
    auto conn = std::make_shared<Connection>(std::move(socket), watch_period, id);
    auto added = run->add(id, conn, l.max_connections);
    if (added == RunControl::Added::Stopping) break;
    if (added == RunControl::Added::Full) {
      conn->close();
      continue;
    }
    util::spawn_detached(conn_ex, serve_connection(conn, state, run, id), "relay connection");
  }
  relay_logger().info("MCP HTTP 릴레이 서버 종료");
  run->listener_done();
}

// Waits for the stop signal (sent, or its sender dropped with the relay), then ends the run.
asio::awaitable<void> watch_stop(util::OneshotReceiver<Unit> stop, std::shared_ptr<RunControl> run,
                                 std::shared_ptr<PendingApprovals> pending) {
  auto wait = stop.wait();
  (void)co_await std::move(wait);
  // Calls still waiting for the user end as unanswered: each waiting call and the run's
  // state hold one another through its entry, so an entry left here is never freed. The
  // entries go before the connections, so that these calls end as unanswered, not as
  // calls whose agent left.
  {
    std::unordered_map<std::string, PendingApproval> dropped;
    auto op = pending->lock();
    auto map = co_await std::move(op);
    dropped.swap(*map);
    map.unlock();
  }
  asio::post(run->acceptor().get_executor(), [run] { run->shutdown(); });
}

}  // namespace

// ---- McpRelay

McpRelay::McpRelay(std::uint16_t p, RelayLimits l) : port(p), limits(l) {}
McpRelay::~McpRelay() = default;
McpRelay::McpRelay(McpRelay&&) noexcept = default;
McpRelay& McpRelay::operator=(McpRelay&&) noexcept = default;

asio::awaitable<util::Expected<std::uint16_t, McpRelayError>> McpRelay::start(SharedRegistry registry,
                                                                               events::EventSender event_tx,
                                                                               SharedPolicy policy,
                                                                               SharedBridge bridge,
                                                                               SharedAudit audit) {
  if (shutdown_tx) co_return port;
  auto ex = co_await asio::this_coro::executor;

  // A run that is still closing holds the port for a moment: let it finish first.
  if (closing_) {
    auto wait = closing_->wait();
    auto timed = util::with_timeout(std::chrono::seconds(5), std::move(wait));
    auto closed = co_await std::move(timed);
    (void)closed;
    closing_.reset();
  }

  // Each connection's strand sits on the pool itself: on the listener's strand (or on a
  // strand the caller runs on) every connection would wait on the others' work.
  asio::any_io_executor pool = ex;
  while (auto* s = pool.target<asio::strand<asio::any_io_executor>>()) pool = s->get_inner_executor();
  auto strand = asio::make_strand(pool);
  tcp::acceptor acceptor(strand);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return util::unexpected(McpRelayError{"127.0.0.1:" + std::to_string(port) + ": " + ec.message()});

  boost::system::error_code lec;
  auto local = acceptor.local_endpoint(lec);
  if (!lec) port = local.port();
  relay_logger().info("MCP HTTP 릴레이 서버 시작", {{"port", port}});

  auto [stop_tx, stop_rx] = util::make_oneshot<Unit>();
  shutdown_tx.emplace(std::move(stop_tx));
  pending_approvals = std::make_shared<PendingApprovals>();
  session_tokens = std::make_shared<TokenTable>();

  auto state = std::make_shared<RelayState>(RelayState{std::move(registry), pending_approvals, std::move(event_tx),
                                                       std::move(policy), std::move(bridge), std::move(audit),
                                                       session_tokens, limits});
  state->stage_times = stage_times;
  auto [closed_tx, closed_rx] = util::make_oneshot<Unit>();
  run_ = std::make_shared<RunControl>(pool, std::move(acceptor), std::move(closed_tx));
  closing_run_rx_ = std::make_shared<util::OneshotReceiver<Unit>>(std::move(closed_rx));
  util::spawn_detached(strand, listen(run_, state), "relay listener");
  util::spawn_detached(strand, watch_stop(std::move(stop_rx), run_, pending_approvals), "relay stop watch");
  co_return port;
}

void McpRelay::stop() {
  ++stop_count;
  if (shutdown_tx) {
    auto tx = std::move(*shutdown_tx);
    shutdown_tx.reset();
    (void)tx.send(Unit{});
    relay_logger().info("MCP HTTP 릴레이 종료 신호 전송");
    closing_ = std::move(closing_run_rx_);
    run_.reset();
  }
  pending_approvals.reset();
  session_tokens.reset();
}

}  // namespace quorvel::core::mcp::relay


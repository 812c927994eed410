#include "mcp/relay/relay.hpp"

#include "mcp/relay/dispatch.hpp"
#include "mcp/relay/loopback.hpp"
#include "util/detached.hpp"
#include "util/http/answer_head.hpp"
#include "util/http/read_bounds.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quorvel::core::mcp::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

util::log::Logger& relay_logger() { return util::log::Logger::get("quorvel_core::mcp::relay"); }

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr auto kAcceptLogInterval = std::chrono::seconds(1);

// The Date header of an answer. It changes once a second: each thread keeps the text of
// the last second it wrote.
const std::string& http_date() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t == last) return text;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  text = buf;
  last = t;
  return text;
}

// A JSON-RPC answer up to its `member` ("result" or "error"), whose value comes next.
util::json::TextWriter jsonrpc_envelope(const std::optional<types::JsonRpcId>& id, std::string_view member) {
  util::json::TextWriter w;
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  if (id) {
    util::json::write_value(w, *id);
  } else {
    w.null();
  }
  w.key(member);
  return w;
}

}  // namespace

// ---- answers

HttpAnswer json_response(unsigned status, const util::json::Json& body) {
  HttpAnswer a;
  a.status = status;
  a.body.reserve(128);
  a.body = util::json::dump(body);
  return a;
}

HttpAnswer error_response(unsigned status, std::string_view text) {
  util::json::TextWriter w;
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return HttpAnswer{status, w.take(), true};
}

HttpAnswer jsonrpc_error_response(const std::optional<types::JsonRpcId>& id, std::int64_t code,
                                  std::string_view message) {
  util::json::TextWriter w = jsonrpc_envelope(id, "error");
  w.begin_object();
  w.key("code");
  w.integer(code);
  w.key("message");
  w.string(message);
  w.end_object();
  w.end_object();
  return HttpAnswer{200, w.take(), true};
}

HttpAnswer jsonrpc_result_response(const std::optional<types::JsonRpcId>& id, const util::json::Json& result) {
  util::json::TextWriter w = jsonrpc_envelope(id, "result");
  w.value(result);
  w.end_object();
  return HttpAnswer{200, w.take(), true};
}

HttpAnswer jsonrpc_result_response(const std::optional<types::JsonRpcId>& id,
                                   std::shared_ptr<const std::string> result_text) {
  util::json::TextWriter w = jsonrpc_envelope(id, "result");
  // The text of the result follows the key; the object is closed in `tail`.
  HttpAnswer a{200, w.take(), true};
  a.shared = std::move(result_text);
  a.tail = "}";
  return a;
}

HttpAnswer accepted_response() { return HttpAnswer{202, {}, false}; }

std::string now_iso() { return audit::logger::unix_seconds_now(); }

// ---- a session's share

bool SessionSlot::take(std::shared_ptr<SessionLoad> load, const std::string& session, Kind kind, Share share) {
  release();
  refusal_ = Refusal::None;
  {
    std::lock_guard lk(load->m);
    // The entry stays when its counts are back at zero: no allocation per request, and
    // the map holds no more entries than the run has sessions with tokens.
    auto& counts = load->by_session[session];
    const SessionLoad::Tally& mine = counts.*kind;
    const bool in_hand = mine.held > mine.leaving;
    const std::size_t room = in_hand ? share.relay - std::min(share.kept, share.relay) : share.relay;
    if (mine.held >= share.session) {
      refusal_ = Refusal::Session;
    } else if ((load->total.*kind).held >= room) {
      refusal_ = Refusal::Relay;
    }
    if (refused()) return false;
    ++(counts.*kind).held;
    ++(load->total.*kind).held;
    counts_ = &counts;
  }
  load_ = std::move(load);
  kind_ = kind;
  return true;
}

void SessionSlot::leaving(bool on) {
  if (!load_ || leaving_ == on) return;
  std::lock_guard lk(load_->m);
  auto& mine = counts_->*kind_;
  if (on) ++mine.leaving;
  else --mine.leaving;
  leaving_ = on;
}

void SessionSlot::release() {
  if (!load_) return;
  {
    std::lock_guard lk(load_->m);
    auto& mine = counts_->*kind_;
    --mine.held;
    if (leaving_) --mine.leaving;
    --(load_->total.*kind_).held;
  }
  counts_ = nullptr;
  leaving_ = false;
  load_.reset();
}

// ---- one accepted connection

namespace {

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
  Connection(tcp::socket socket, clock::duration period, std::uint64_t rank)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), period_(period), rank_(rank) {}

  tcp::socket& socket() { return socket_; }
  const tcp::socket::executor_type& get_executor() { return socket_.get_executor(); }

  // On the connection's strand, once the connection is registered.
  void start() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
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
    return ec && timed_out_ ? boost::system::error_code(beast::error::timeout) : ec;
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
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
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

  tcp::socket socket_;
  asio::steady_timer timer_;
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

}  // namespace

// ---- one run: the listener and its open connections

class RunControl : public std::enable_shared_from_this<RunControl> {
 public:
  RunControl(asio::any_io_executor ex, tcp::acceptor acceptor, util::OneshotSender<Unit> closed)
      : ex_(std::move(ex)), acceptor_(std::move(acceptor)), closed_(std::move(closed)) {}

  asio::any_io_executor executor() const { return ex_; }
  tcp::acceptor& acceptor() { return acceptor_; }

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
  Added add(std::uint64_t id, const std::shared_ptr<Connection>& conn, std::size_t cap) {
    std::shared_ptr<Connection> evicted;
    {
      std::lock_guard lk(m_);
      if (stopping_) return Added::Stopping;
      // A candidate that took a request meanwhile holds: look again.
      for (std::size_t tries = 0; connections_.size() >= cap && tries < cap; ++tries) {
        auto victim = connections_.end();
        std::uint64_t lowest = Connection::kEvicted;
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
          auto s = it->second.lock();
          if (!s) {  // already ending
            victim = it;
            break;
          }
          const std::uint64_t r = s->rank();
          if (r == Connection::kHolds || r >= lowest) continue;
          lowest = r;
          victim = it;
          // The map runs in accept order, so the first one without a token is the lowest.
          if (r < Connection::kIdle) break;
        }
        if (victim == connections_.end()) break;
        auto s = victim->second.lock();
        if (s && !s->evict(lowest)) continue;
        evicted = std::move(s);
        connections_.erase(victim);
      }
      if (connections_.size() >= cap) return Added::Full;
      connections_.emplace(id, conn);
    }
    if (evicted) asio::post(evicted->get_executor(), [evicted] { evicted->close(); });
    return Added::Yes;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lk(m_);
    connections_.erase(id);
  }
  // Accept order and idle order, from one count.
  std::uint64_t next_id() { return last_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Runs on the acceptor's strand: closes the listener (freeing the port), then every
  // open connection on its own strand.
  void shutdown() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lk(m_);
      if (stopping_) return;
      stopping_ = true;
      for (auto& [id, weak] : connections_)
        if (auto s = weak.lock()) open.push_back(std::move(s));
      connections_.clear();
    }
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : open) {
      asio::post(s->get_executor(), [s] { s->close(); });
    }
  }

  // The listener has ended: the port is free for the next run.
  void listener_done() { closed_.send(Unit{}); }

 private:
  asio::any_io_executor ex_;
  tcp::acceptor acceptor_;
  util::OneshotSender<Unit> closed_;
  mutable std::mutex m_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> last_id_{0};
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;  // by id: oldest first
};

namespace {

// An answer's body as written: its own text, a shared part and a tail, each sent from
// where it is (the shared part of many answers is never copied); write_answer sends them.
struct AnswerBody {
  struct value_type {
    std::string head;
    std::shared_ptr<const std::string> shared;
    std::string tail;
    void clear() {
      head.clear();
      shared.reset();
      tail.clear();
    }
  };
  static std::uint64_t size(const value_type& v) { return v.head.size() + (v.shared ? v.shared->size() : 0) + v.tail.size(); }
};
using Response = http::response<AnswerBody>;

using HeadParser = http::request_parser<http::empty_body>;
using BodyParser = http::request_parser<http::string_body>;

// Feeds the parser what the buffer already holds. True when that settles the read: the
// parser is done (with the head alone when `head_only`), or `ec` holds its error. Beast
// would hand even such a read back through the strand, a hop the usual request (head and
// body in one segment) has no need of.
template <class Parser>
bool parse_buffered(Parser& parser, beast::flat_buffer& buffer, bool head_only, boost::system::error_code& ec) {
  auto done = [&] { return head_only ? parser.is_header_done() : parser.is_done(); };
  while (!done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (used == 0) return false;
  }
  return done();
}

// Reads the head (`head_only`) or the whole message into the parser: from the buffer
// where it holds enough, otherwise from the socket within `limit` (none: within the
// deadline already set).
template <class Parser>
asio::awaitable<boost::system::error_code> read_message(Connection* conn, beast::flat_buffer* buffer, Parser* parser,
                                                        bool head_only,
                                                        std::optional<std::chrono::steady_clock::duration> limit) {
  boost::system::error_code ec;
  if (parse_buffered(*parser, *buffer, head_only, ec)) co_return ec;
  if (limit) conn->expires_after(*limit);
  if (head_only) {
    auto [e, n] = co_await http::async_read_header(conn->socket(), *buffer, *parser, kAwait);
    (void)n;
    ec = e;
  } else {
    auto [e, n] = co_await http::async_read(conn->socket(), *buffer, *parser, kAwait);
    (void)n;
    ec = e;
  }
  conn->expires_never();
  co_return conn->checked(ec);
}

// Writes the answer at once as far as the socket takes it, the rest within `limit`. Head
// and body go out in one gathered write, without the serializer's buffer machinery: it
// cost more than the write itself.
// `slot`: the request's place in its session's share, if it has one. It is leaving while the
// answer goes out at once, and held again if the rest has to wait for the peer.
asio::awaitable<boost::system::error_code> write_answer(Connection* conn, Response* res,
                                                        std::chrono::steady_clock::duration limit,
                                                        SessionSlot* slot) {
  const std::string head = util::http::answer_head_text(*res);
  const auto& body = res->body();
  const std::array<asio::const_buffer, 4> parts{
      asio::buffer(head), asio::buffer(body.head), body.shared ? asio::buffer(*body.shared) : asio::const_buffer(),
      asio::buffer(body.tail)};
  beast::buffers_suffix<std::array<asio::const_buffer, 4>> rest(parts);
  boost::system::error_code ec;
  slot->leaving(true);
  while (!ec && beast::buffer_bytes(rest) > 0) rest.consume(conn->socket().write_some(rest, ec));
  if (!ec || (ec != asio::error::would_block && ec != asio::error::try_again)) co_return ec;
  slot->leaving(false);
  conn->expires_after(limit);
  auto [e, n] = co_await asio::async_write(conn->socket(), rest, kAwait);
  (void)n;
  conn->expires_never();
  co_return conn->checked(e);
}

// Reads the body of the current request from the connection, within the caps.
class StreamBody final : public BodyReader {
 public:
  StreamBody(Connection* conn, beast::flat_buffer* buffer, HeadParser* head, const RelayLimits* limits,
             StageTimes* stages)
      : conn_(conn), buffer_(buffer), head_(head), limits_(limits), stages_(stages) {}

  asio::awaitable<util::Expected<std::string>> read() override {
    if (read_) co_return util::unexpected(std::string("body already read"));
    read_ = true;
    StageClock reading(stages_, StageTimes::Read);
    if (auto length = head_->content_length(); length && *length > limits_->body_limit) {
      broken_ = true;
      co_return util::unexpected(std::string("body limit exceeded"));
    }
    BodyParser parser(std::move(*head_));
    parser.body_limit(limits_->body_limit);
    auto op = read_message(conn_, buffer_, &parser, false, limits_->body_timeout);
    auto ec = co_await std::move(op);
    if (ec) {
      broken_ = true;
      co_return util::unexpected(ec.message());
    }
    co_return parser.release().body();
  }

  bool was_read() const { return read_; }
  // The connection cannot carry another request (the body was not read to its end).
  bool broken() const { return broken_; }

 private:
  Connection* conn_;
  beast::flat_buffer* buffer_;
  HeadParser* head_;
  const RelayLimits* limits_;
  StageTimes* stages_;
  bool read_ = false;
  bool broken_ = false;
};

// The agent on the other end of a connection whose request is in hand. Nothing else reads
// the socket then, so readiness to read means the agent closed its end (or reset it) or
// sent its next request. A close after the request is the agent gone, even a half-close:
// an agent has no reason to stop sending while it waits for an answer.
class ConnectionCaller final : public Caller {
 public:
  explicit ConnectionCaller(Connection* conn) : conn_(conn) {}

  asio::awaitable<void> gone() override {
    auto& socket = conn_->socket();
    for (;;) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
      auto cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (ec) co_return;  // the relay closed it
      char byte;
      boost::system::error_code peek;
      const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek);
      if (peek == asio::error::would_block || peek == asio::error::try_again) continue;
      if (peek || n == 0) co_return;
      // Its next request is in: it is there, and no more can be told without reading it.
      asio::steady_timer never(socket.get_executor(), std::chrono::steady_clock::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
  }

 private:
  Connection* conn_;
};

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
    // Taken at once when free: every request passes here.
    auto tokens = state->session_tokens->try_lock();
    if (!tokens) {
      auto op = state->session_tokens->lock();
      tokens = co_await std::move(op);
    }
    // Every entry is compared, each in constant time: the answer's timing says nothing
    // about how much of a guess was right.
    for (const auto& [key, entry] : **tokens) {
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
    co_return error_response(429, slot->refusal() == SessionSlot::Refusal::Session ? relay_text::kSessionBusy
                                                                                  : relay_text::kRelayBusy);
  }
  checking.stop();

  auto post = handle_post(body, std::move(state), std::move(*session_id), caller);
  co_return co_await std::move(post);
}

Response to_http(HttpAnswer a, unsigned version, bool keep_alive) {
  Response res{static_cast<http::status>(a.status), version};
  if (a.json) {
    res.set(http::field::content_type, "application/json");
    res.set(http::field::access_control_allow_origin, "http://localhost");
  }
  res.set(http::field::date, http_date());
  res.body().head = std::move(a.body);
  res.body().shared = std::move(a.shared);
  res.body().tail = std::move(a.tail);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

bool quiet_end(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor;
}

// After a refusal whose body is still unread: discard it (within the caps) so the next
// request can follow. False when the connection must close instead.
asio::awaitable<bool> discard_body(Connection* conn, beast::flat_buffer* buffer, HeadParser* head,
                                   const RelayLimits* limits) {
  if (head->is_done()) co_return true;
  if (auto length = head->content_length(); length && *length > limits->body_limit) co_return false;
  http::request_parser<http::buffer_body> parser(std::move(*head));
  parser.body_limit(limits->body_limit);
  std::array<char, 8192> scratch;
  conn->expires_after(limits->body_timeout);
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [ec, n] = co_await http::async_read(conn->socket(), *buffer, parser, kAwait);
    (void)n;
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return false;
  }
  conn->expires_never();
  co_return true;
}

// Before closing a connection whose request was not read to its end: stop sending and
// take in what the peer is still sending for a moment, so that the answer already written
// is not lost to a reset.
asio::awaitable<void> linger_close(Connection* conn) {
  boost::system::error_code ignored;
  conn->socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->expires_after(std::chrono::seconds(2));
  std::array<char, 65536> scratch;
  for (std::size_t total = 0; total < 64u * 1024 * 1024;) {
    auto [ec, n] = co_await conn->socket().async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
    total += n;
  }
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

// Reads until the buffer holds a whole request head (up to its blank line), within the
// head cap; `limit`: from the first read on (none: within the deadline already set).
asio::awaitable<boost::system::error_code> read_head_bytes(Connection* conn, beast::flat_buffer* buffer,
                                                           std::size_t header_limit,
                                                           std::optional<std::chrono::steady_clock::duration> limit) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  std::size_t scanned = 0;
  bool timed = false;
  for (;;) {
    std::string_view have(static_cast<const char*>(buffer->data().data()), buffer->size());
    if (have.find(kEnd, scanned) != std::string_view::npos) co_return boost::system::error_code{};
    if (have.size() >= header_limit) co_return boost::system::error_code(http::error::header_limit);
    scanned = have.size() >= kEnd.size() ? have.size() - (kEnd.size() - 1) : 0;
    if (limit && !timed) {
      conn->expires_after(*limit);
      timed = true;
    }
    const std::size_t room = std::min<std::size_t>(16 * 1024, buffer->max_size() - buffer->size());
    auto [ec, n] = co_await conn->socket().async_read_some(buffer->prepare(room), kAwait);
    if (ec) co_return conn->checked(ec == asio::error::eof ? boost::system::error_code(http::error::end_of_stream) : ec);
    buffer->commit(n);
  }
}

// Beast refuses a head with a control byte or DEL in a field value outright, with no
// answer. Such a byte is made an obs-text byte (0x80) instead, which Beast takes and the
// checks of the request then judge as they judge any other unreadable value (a token
// with one counts as missing). The request line is left as it is.
void soften_field_bytes(beast::flat_buffer& buffer) {
  auto* p = static_cast<unsigned char*>(buffer.data().data());
  const std::size_t n = buffer.size();
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  const std::size_t from = std::min(text.find('\n'), n);
  // Up to the blank line; without one, up to the last three bytes (which cannot start it).
  std::size_t to = text.find("\r\n\r\n", from);
  if (to == std::string_view::npos) to = std::max(from, n > 3 ? n - 3 : 0);
  // Every byte is stored back, changed or not, so the loop has no branch and vectorises.
  for (std::size_t i = from; i < to; ++i) {
    const unsigned char c = p[i];
    const bool soft = (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
    p[i] = soft ? 0x80 : c;
  }
}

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

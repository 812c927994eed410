/*
 * Reads request heads and bodies from a connection, writes answers to it and winds it down. The
 * readers share one flat_buffer, because a read may bring in bytes beyond the part it was for, and
 * the next step must find them there. Reading or discarding a body moves the head's parser away,
 * so a request gets one or the other, once. Waits are bounded by a deadline set on the Connection,
 * not by timers of their own.
 */
#include "mcp/relay/wire.hpp"

#include "util/http/answer_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

namespace quorvel::core::mcp::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The Date header of an answer. It changes once a second: each thread keeps the text of
// the last second it wrote.
const std::string& http_date() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // No clock reading gives -1 here in practice, so a thread's first call formats the text. The
  // returned reference is to this thread's copy, which a later call on the same thread may
  // rewrite.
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

// Reads the head (`head_only`) or the whole message into the parser: from the buffer
// where it holds enough, otherwise from the socket within `limit` (none: within the
// deadline already set).
template <class Parser>
asio::awaitable<boost::system::error_code> read_message(Connection* conn, beast::flat_buffer* buffer, Parser* parser,
                                                        bool head_only,
                                                        std::optional<std::chrono::steady_clock::duration> limit) {
  boost::system::error_code ec;
  // On true, ec is already the outcome: the socket is not touched, and a deadline the caller has
  // set stays as it is.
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

}  // namespace

asio::awaitable<boost::system::error_code> read_head_bytes(Connection* conn, beast::flat_buffer* buffer,
                                                           std::size_t header_limit,
                                                           std::optional<std::chrono::steady_clock::duration> limit) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  std::size_t scanned = 0;
  bool timed = false;
  for (;;) {
    std::string_view have(static_cast<const char*>(buffer->data().data()), buffer->size());
    if (have.find(kEnd, scanned) != std::string_view::npos) co_return boost::system::error_code{};
    // Tested after the search, so body bytes that arrived along with a complete head do not count
    // against the limit.
    if (have.size() >= header_limit) co_return boost::system::error_code(http::error::header_limit);
    // The blank line may be split between two reads, so the last three bytes are searched again:
    // with 10 bytes held, ending in "\r\n\r", the next search starts at 7 and finds the end when
    // "\n" arrives.
    scanned = have.size() >= kEnd.size() ? have.size() - (kEnd.size() - 1) : 0;
    // Set once for the whole head, not per read, so a client that sends byte by byte gains no
    // time.
    if (limit && !timed) {
      conn->expires_after(*limit);
      timed = true;
    }
    const std::size_t room = std::min<std::size_t>(16 * 1024, buffer->max_size() - buffer->size());
    auto [ec, n] = co_await conn->socket().async_read_some(buffer->prepare(room), kAwait);
    // The peer's close is reported as end_of_stream even in the middle of a head, which
    // quiet_end() counts as an ordinary end.
    if (ec) co_return conn->checked(ec == asio::error::eof ? boost::system::error_code(http::error::end_of_stream) : ec);
    buffer->commit(n);
  }
}

// Replaces control bytes in the header lines with 0x80, which HTTP permits in a field value, so
// that one such byte does not fail the whole head. In a field name 0x80 remains invalid. The
// length never changes, so this works in place.
void soften_field_bytes(beast::flat_buffer& buffer) {
  auto* p = static_cast<unsigned char*>(buffer.data().data());
  const std::size_t n = buffer.size();
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  // Starting at the first newline leaves the request line alone; without a newline, from equals n
  // and nothing is changed.
  const std::size_t from = std::min(text.find('\n'), n);
  // Up to the blank line; without one, up to the last three bytes (which cannot start it).
  std::size_t to = text.find("\r\n\r\n", from);
  // The max keeps the range from running backwards: with n = 10 and the first newline at 8, to
  // becomes 8 rather than 7 and the loop does nothing.
  if (to == std::string_view::npos) to = std::max(from, n > 3 ? n - 3 : 0);
  // Every byte is stored back, changed or not, so the loop has no branch and vectorises.
  for (std::size_t i = from; i < to; ++i) {
    const unsigned char c = p[i];
    const bool soft = (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
    p[i] = soft ? 0x80 : c;
  }
}

// Works once, since the head's parser is moved into the body parser. broken_ marks the failures
// after which part of the body may still be unread on the connection.
asio::awaitable<util::Expected<std::string>> StreamBody::read() {
  if (read_) co_return util::unexpected(std::string("body already read"));
  read_ = true;
  StageClock reading(stages_, StageTimes::Read);
  // A declared length over the limit is refused before waiting for any of the body. A chunked body
  // declares none, so the parser's own limit below catches it while reading.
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

// Returns when the peer has closed its side or the socket has failed. A cancelled wait leaves by
// exception instead, so it is not mistaken for a caller that has gone.
asio::awaitable<void> ConnectionCaller::gone() {
  auto& socket = conn_->socket();
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
    // Looked at before ec, because a cancelled wait also reports an error, which the next test
    // would take for a closed connection.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (ec) co_return;  // the relay closed it
    char byte;
    boost::system::error_code peek;
    // Peeking leaves the byte for the next request's reader; zero bytes without an error is the
    // peer's orderly close.
    const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek);
    if (peek == asio::error::would_block || peek == asio::error::try_again) continue;
    if (peek || n == 0) co_return;
    // Its next request is in: it is there, and no more can be told without reading it.
    asio::steady_timer never(socket.get_executor(), std::chrono::steady_clock::time_point::max());
    // With a byte left unread, wait_read would complete at once every time and the loop would
    // spin. This timer does not run out, so the wait ends by cancellation, which throws.
    co_await never.async_wait(asio::use_awaitable);
  }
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
  // Has to follow the filling of the body, from which it derives the length fields.
  res.prepare_payload();
  return res;
}

// Writes what the socket takes at once, without suspending or setting a deadline, and awaits only
// the remainder. The caller keeps res and slot alive until it completes, as the buffers point into
// res.
asio::awaitable<boost::system::error_code> write_answer(Connection* conn, Response* res,
                                                        std::chrono::steady_clock::duration limit,
                                                        SessionSlot* slot) {
  const std::string head = util::http::answer_head_text(*res);
  const auto& body = res->body();
  const std::array<asio::const_buffer, 4> parts{
      asio::buffer(head), asio::buffer(body.head), body.shared ? asio::buffer(*body.shared) : asio::const_buffer(),
      asio::buffer(body.tail)};
  // Remembers how far the write has got across the parts: with a head of 200 bytes and 500
  // written, rest starts 300 bytes into the body.
  beast::buffers_suffix<std::array<asio::const_buffer, 4>> rest(parts);
  boost::system::error_code ec;
  slot->leaving(true);
  while (!ec && beast::buffer_bytes(rest) > 0) rest.consume(conn->socket().write_some(rest, ec));
  // Everything is out, or the connection failed. The leaving mark stays on, and the slot's
  // release() takes it back together with the place.
  if (!ec || (ec != asio::error::would_block && ec != asio::error::try_again)) co_return ec;
  // The socket has no room, so the answer may take a while to go out; until then the request
  // counts as in hand again.
  slot->leaving(false);
  conn->expires_after(limit);
  auto [e, n] = co_await asio::async_write(conn->socket(), rest, kAwait);
  (void)n;
  conn->expires_never();
  co_return conn->checked(e);
}

// True for errors that only mean the connection ended: the peer closed or reset it, or the socket
// was closed or its operation cancelled on this side.
bool quiet_end(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor;
}

// True means the body was consumed to its end, so what follows in the buffer is the next request.
// After false the position in the stream is unknown or a body is still to come, and the connection
// cannot carry another request.
asio::awaitable<bool> discard_body(Connection* conn, beast::flat_buffer* buffer, HeadParser* head,
                                   const RelayLimits* limits) {
  if (head->is_done()) co_return true;
  if (auto length = head->content_length(); length && *length > limits->body_limit) co_return false;
  http::request_parser<http::buffer_body> parser(std::move(*head));
  parser.body_limit(limits->body_limit);
  std::array<char, 8192> scratch;
  conn->expires_after(limits->body_timeout);
  while (!parser.is_done()) {
    // The parser advances these as it fills scratch, so each pass offers the whole array again;
    // the body is overwritten piece by piece and never held in full.
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [ec, n] = co_await http::async_read(conn->socket(), *buffer, parser, kAwait);
    (void)n;
    // Scratch is full while body remains, which is progress and not a failure.
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return false;
  }
  conn->expires_never();
  co_return true;
}

// Ends the sending side, then reads and drops what the peer still sends. Closing a TCP socket with
// unread input can send a reset, which may destroy the answer before the peer has read it.
asio::awaitable<void> linger_close(Connection* conn) {
  boost::system::error_code ignored;
  conn->socket().shutdown(tcp::socket::shutdown_send, ignored);
  // One deadline covers the whole drain, and the byte total below also ends it for a peer that
  // sends fast; otherwise it lasts until the peer closes.
  conn->expires_after(std::chrono::seconds(2));
  std::array<char, 65536> scratch;
  for (std::size_t total = 0; total < 64u * 1024 * 1024;) {
    auto [ec, n] = co_await conn->socket().async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
    total += n;
  }
}

}  // namespace quorvel::core::mcp::relay

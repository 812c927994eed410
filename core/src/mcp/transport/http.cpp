/*
 * Carries JSON-RPC messages to an MCP server as HTTP/1.1 POSTs, with a new TCP or TLS connection
 * for each message. create splits the URL and prepares the TLS context; the send functions
 * serialize a message and give it to do_post, which connects and runs exchange over the plain or
 * encrypted stream. exchange returns a bounded body, or feeds an event stream to a callback until
 * the callback has its answer. Calls share one Shared block, whose session id is learned from
 * response headers, sent with later requests and guarded by a mutex.
 */
#include "mcp/transport/http.hpp"

#include "mcp/transport/sse.hpp"
#include "util/http/read_bounds.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/peer_limits.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>

namespace quorvel::core::mcp::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using util::unexpected;
namespace uj = util::json;

namespace {

constexpr const char* kTarget = "quorvel_core::mcp::transport::http";

util::log::Logger& http_logger() { return util::log::Logger::get(kTarget); }

HttpTransportError err(HttpTransportError::Kind k, std::string text) { return HttpTransportError{k, std::move(text), 0}; }

// Header values a request may carry: visible ASCII, space and tab.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    // The loop variable is unsigned so that bytes from 0x80 up compare as large values and are
    // refused; as a signed char they would be negative.
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  }
  return true;
}

// A request target or Host value: no white space, control characters or non-ASCII.
bool plain_token(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    // A CR, LF or space let through here would end the request line or the Host header early and
    // change the meaning of what follows.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// "host:port", "[v6]:port", "host" or "[v6]" -> (host for DNS and SNI, port or empty).
std::pair<std::string, std::string> split_host_port(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close != std::string_view::npos) {
      // The brackets are dropped, as name lookup and SNI take the bare address: "[::1]:8080" gives
      // "::1" and "8080".
      std::string host(hp.substr(1, close - 1));
      auto rest = hp.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') return {host, std::string(rest.substr(1))};
      return {host, ""};
    }
  }
  auto colon = hp.rfind(':');
  // Split only when there is exactly one colon: "localhost:8080" gives "localhost" and "8080",
  // while an unbracketed "::1" has two and is kept whole as the host.
  if (colon != std::string_view::npos && hp.find(':') == colon) {
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
  }
  return {std::string(hp), ""};
}

// Like err, but records which bound was crossed, so a caller can tell an exceeded cap from other
// failures of the same kind without reading the text.
HttpTransportError over(HttpTransportError::Kind k, peer::Bound bound, std::string text) {
  HttpTransportError e{k, std::move(text), 0};
  e.bound = bound;
  return e;
}

// The limit shows as Beast's own time-out text, whichever step it interrupted.
std::string why(const error_code& ec, std::chrono::steady_clock::time_point deadline) {
  // An aborted operation counts as a time-out only once the deadline has passed; one cancelled
  // earlier keeps its own message.
  if (ec == beast::error::timeout || (ec == asio::error::operation_aborted && std::chrono::steady_clock::now() >= deadline)) {
    return error_code(beast::error::timeout).message();
  }
  return ec.message();
}

}  // namespace

// State held through a shared_ptr, so a request in progress keeps it alive by its own copy. create
// fills in ex, options and tls, and they are only read afterwards; session changes while requests
// run and is touched only under mu. tls stays null for http URLs.
struct HttpTransport::Shared {
  asio::any_io_executor ex;
  HttpOptions options;
  std::unique_ptr<ssl::context> tls;
  mutable std::mutex mu;
  std::optional<std::string> session;
};

namespace http_text {
std::string head_too_large(std::size_t limit) { return "응답 헤더가 한도(" + std::to_string(limit) + "바이트)를 넘었습니다"; }
std::string line_too_large(std::size_t limit) {
  return "응답의 청크 줄 또는 트레일러가 한도(" + std::to_string(limit) + "바이트)를 넘었습니다";
}
std::string body_too_large(std::size_t limit) { return "응답 바디가 한도(" + std::to_string(limit) + "바이트)를 넘었습니다"; }
std::string event_too_large(std::size_t limit) {
  return "SSE 이벤트가 한도(" + std::to_string(limit) + "바이트)를 넘었습니다";
}
}  // namespace http_text

std::string HttpTransportError::display() const {
  switch (kind) {
    case Kind::Connect: return "연결 실패: " + text;
    case Kind::Serialize: return "직렬화 실패: " + text;
    case Kind::Status: return "HTTP 에러 (status=" + std::to_string(status) + "): " + text;
    case Kind::Parse: return "응답 파싱 실패: " + text;
    case Kind::InvalidUrl: return "잘못된 URL: " + text;
  }
  return {};
}

util::Expected<HttpTransport, HttpTransportError> HttpTransport::create(asio::any_io_executor ex, std::string url,
                                                                        HttpOptions options) {
  // A view into url, which is why url is copied into url_ below and not moved: moving it could
  // leave rest dangling.
  std::string_view rest;
  bool tls = false;
  if (url.rfind("http://", 0) == 0) {
    rest = std::string_view(url).substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    rest = std::string_view(url).substr(8);
    tls = true;
  } else {
    return unexpected(err(HttpTransportError::Kind::InvalidUrl, "http:// 또는 https:// 스킴이 필요합니다"));
  }
  HttpTransport t;
  t.url_ = url;
  auto slash = rest.find('/');
  // With no slash, substr takes everything and the path becomes "/". For "localhost:8080/mcp?x=1"
  // the host part is "localhost:8080" and the path "/mcp?x=1", so the query travels with the path.
  t.host_part_ = std::string(rest.substr(0, slash));
  t.path_part_ = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto [host, port] = split_host_port(t.host_part_);
  t.host_ = host;
  // The port stays text because the resolver takes a service string; the scheme supplies it when
  // the URL names none.
  t.port_ = port.empty() ? (tls ? "443" : "80") : port;
  t.tls_ = tls;
  t.shared_ = std::make_shared<Shared>();
  t.shared_->ex = ex;
  t.shared_->options = std::move(options);
  if (tls) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    // With SSL 2 and 3 and TLS 1.0 and 1.1 turned off, TLS 1.2 is the oldest version that can be
    // negotiated.
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->set_verify_mode(ssl::verify_peer);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    // Read from the shared options, since the parameter was moved from above. The extra
    // certificates are added to the system's default ones and do not replace them.
    if (t.shared_->options.extra_ca_pem) {
      ctx->add_certificate_authority(asio::buffer(*t.shared_->options.extra_ca_pem), ec);
    }
    t.shared_->tls = std::move(ctx);
  }
  http_logger().info("HTTP MCP 트랜스포트 생성", {{"url", url}});
  return t;
}

std::optional<std::string> HttpTransport::session() const {
  std::lock_guard lk(shared_->mu);
  return shared_->session;
}

// Only forgets the session id. Connections belong to the individual requests, so one in progress
// carries on, and its answer may set a session again.
void HttpTransport::shutdown() {
  http_logger().info("HTTP MCP 트랜스포트 종료");
  std::lock_guard lk(shared_->mu);
  shared_->session.reset();
}

namespace {

// A read that failed: the cap it crossed, or the error of its phase (`kind`).
HttpTransportError read_failure(const error_code& ec, HttpTransportError::Kind kind, const HttpOptions& o,
                                std::chrono::steady_clock::time_point deadline) {
  // A crossed cap decides the error kind by itself: Connect for the head, Parse for a line or the
  // body. The caller's kind is used only when no cap was involved.
  switch (util::http::crossed_bound(ec)) {
    case util::http::Bound::Head:
      return over(HttpTransportError::Kind::Connect, peer::Bound::ServerHeadBytes, http_text::head_too_large(o.head_limit));
    case util::http::Bound::Line:
      return over(HttpTransportError::Kind::Parse, peer::Bound::ServerHeadBytes,
                  http_text::line_too_large(o.head_limit + util::http::kReadBufferSlack));
    case util::http::Bound::Body:
      return over(HttpTransportError::Kind::Parse, peer::Bound::ServerMessageBytes, http_text::body_too_large(o.body_limit));
    case util::http::Bound::None: break;
  }
  return err(kind, why(ec, deadline));
}

bool is_event_stream(std::string_view content_type) {
  // Matched as a prefix in lower case, so "Text/Event-Stream; charset=utf-8" counts too.
  return util::to_lower_ascii(content_type).rfind("text/event-stream", 0) == 0;
}

// Sends one request and reads its answer on a connected stream. The pointers refer to the caller's
// frame, which must stay suspended until this finishes. Errors up to the response head are of kind
// Connect unless a cap says otherwise, later ones of kind Parse. An error status is returned as an
// ordinary Reply, and new_session may be filled even when the result is an error.
template <class Stream>
asio::awaitable<util::Expected<HttpTransport::Reply, HttpTransportError>> exchange(
    Stream* sp, http::request<http::string_body>* req, const HttpOptions* options,
    std::optional<std::string>* new_session, std::chrono::steady_clock::time_point deadline,
    const HttpTransport::OnEvent* on_event) {
  Stream& stream = *sp;
  auto [wec, wn] = co_await http::async_write(stream, *req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return unexpected(err(HttpTransportError::Kind::Connect, why(wec, deadline)));

  // Capped, as the parser's limits do not reach a chunk line or the trailer.
  beast::flat_buffer buf = util::http::bounded_read_buffer(options->head_limit);
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options->head_limit));
  // Without these two settings Beast would apply its own default limits instead of the configured
  // ones.
  parser.body_limit(options->body_limit);
  auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) co_return unexpected(read_failure(hec, HttpTransportError::Kind::Connect, *options, deadline));

  // The session may be set by any answer, error statuses included.
  const auto& head = parser.get();
  for (const char* name : {"mcp-session-id", "mcp-session"}) {
    auto it = head.find(name);
    // The value will be sent back as a request header, so one with other bytes is skipped and the
    // next name is tried.
    if (it != head.end() && visible_ascii(it->value())) {
      *new_session = std::string(it->value());
      break;
    }
  }
  HttpTransport::Reply reply;
  reply.status = head.result_int();
  reply.content_type = std::string(head[http::field::content_type]);
  if (reply.status >= 400) {
    // A failure's body only goes into its error text, as an excerpt: the rest is left
    // unread and the connection closed.
    while (!parser.is_done() && parser.get().body().size() < peer::kErrorExcerptBytes) {
      // Body bytes gather in the parser, and the loop stops at the end of the message or once
      // there is enough for the excerpt.
      auto [rec, rn] = co_await http::async_read_some(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      (void)rn;
      if (rec) co_return unexpected(read_failure(rec, HttpTransportError::Kind::Parse, *options, deadline));
    }
    reply.body = util::utf8_excerpt(parser.get().body());
    // The excerpt can fit whole although more was left on the wire, so the cut mark is added here
    // unless utf8_excerpt already put it there.
    if (!parser.is_done() && !reply.body.ends_with(util::kExcerptCut)) reply.body += util::kExcerptCut;
    reply.complete = parser.is_done();
    co_return reply;
  }
  // Without a callback, as for notifications, an event stream is read like any other body, under
  // the body cap.
  if (*on_event && is_event_stream(reply.content_type)) {
    // Each event is handed over as it completes; the stream may stay open after the
    // answer. Only one event is held at a time (the event cap), so the body cap does not
    // count the whole stream; its start is kept for an error text.
    parser.body_limit(boost::none);
    SseReader reader(options->event_limit);
    // The callback's result goes back to the reader, true meaning the answer was found. Invalid
    // UTF-8 is repaired in a temporary string, so a callback must copy whatever it wants to keep.
    auto hand_over = [on_event](std::string_view data) {
      if (util::is_valid_utf8(data)) return (*on_event)(data);
      const std::string text = util::lossy_utf8(data);
      return (*on_event)(text);
    };
    // Ended also serves as the value for "nothing decided yet": the loop goes on while the reader
    // reports it and the message has more to come.
    SseScan scan = SseScan::Ended;
    while (scan == SseScan::Ended && !parser.is_done()) {
      auto [rec, rn] = co_await http::async_read_some(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      (void)rn;
      if (rec) co_return unexpected(read_failure(rec, HttpTransportError::Kind::Parse, *options, deadline));
      std::string& piece = parser.get().body();
      if (reply.body.size() <= peer::kErrorExcerptBytes) {
        // Keeps at most kErrorExcerptBytes + 1 bytes, one more than an excerpt's worth. The size
        // test above also keeps this unsigned subtraction from wrapping.
        reply.body.append(piece, 0, peer::kErrorExcerptBytes + 1 - reply.body.size());
      }
      scan = reader.feed(piece, hand_over);
      // The parser appends to this string, so without the clear the next feed would see old bytes
      // again and memory would grow with the stream.
      piece.clear();
    }
    // The message ended with no decision, so the reader gets a last chance to hand over what it
    // still holds.
    if (scan == SseScan::Ended) scan = reader.finish(hand_over);
    // A set scan is how the send functions know that the answer came as events and that body is
    // only the stream's start.
    reply.scan = scan;
    reply.complete = parser.is_done();
    co_return reply;
  }
  auto [bec, bn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)bn;
  if (bec) co_return unexpected(read_failure(bec, HttpTransportError::Kind::Parse, *options, deadline));
  std::string raw = parser.release().body();
  // Valid text (the usual answer) is kept as it is, not copied.
  reply.body = util::is_valid_utf8(raw) ? std::move(raw) : util::lossy_utf8(raw);
  co_return reply;
}

// Why an event stream gave no answer to request `id`: an event over the limit, or none
// with that id.
HttpTransportError stream_without_answer(SseScan scan, const types::JsonRpcId& id, const std::string& body, std::size_t event_limit) {
  // The event cap is reported with its bound, so it can be told from a stream that simply lacked
  // the answer.
  if (scan == SseScan::EventTooLarge) {
    return over(HttpTransportError::Kind::Parse, peer::Bound::ServerMessageBytes, http_text::event_too_large(event_limit));
  }
  return err(HttpTransportError::Kind::Parse, "event stream held no response with id " + id.to_text() + ": " + util::utf8_excerpt(body));
}

}  // namespace

// Runs one POST from name lookup to close. The transport object must outlive the operation,
// because host_, tls_ and other members are read after suspension points. The target and Host
// checks come first, so a malformed URL part fails before the network is touched.
asio::awaitable<util::Expected<HttpTransport::Reply, HttpTransportError>> HttpTransport::do_post(std::string body,
                                                                                                 OnEvent on_event) {
  std::shared_ptr<Shared> sh = shared_;
  if (!plain_token(path_part_)) co_return unexpected(err(HttpTransportError::Kind::Serialize, "invalid request target"));
  if (!plain_token(host_part_)) co_return unexpected(err(HttpTransportError::Kind::Serialize, "invalid Host header"));

  http::request<http::string_body> req{http::verb::post, path_part_, 11};
  req.set(http::field::host, host_part_);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json, text/event-stream");
  // Sent under both header names, matching the two that exchange accepts from a server.
  if (auto s = session()) {
    req.set("Mcp-Session", *s);
    req.set("Mcp-Session-Id", *s);
  }
  req.body() = std::move(body);
  // Must follow the body assignment, since it derives Content-Length from the body.
  req.prepare_payload();

  // Taken before the lookup, so the time spent resolving the name is deducted from what is left
  // for the connection.
  auto deadline = std::chrono::steady_clock::now() + sh->options.timeout;
  tcp::resolver resolver(sh->ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host_, port_, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return unexpected(err(HttpTransportError::Kind::Connect, host_part_ + ": " + rec.message()));

  beast::tcp_stream tcp_s(sh->ex);
  // One absolute time for connecting, handshake, writing and reading. It is not renewed on
  // progress, so an event stream that keeps sending is still cut off at the deadline.
  tcp_s.expires_at(deadline);
  auto [cec, ep] = co_await tcp_s.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return unexpected(err(HttpTransportError::Kind::Connect, host_part_ + ": " + why(cec, deadline)));

  std::optional<std::string> new_session;
  // A placeholder that both branches below overwrite.
  util::Expected<Reply, HttpTransportError> result = unexpected(err(HttpTransportError::Kind::Connect, ""));
  if (tls_) {
    beast::ssl_stream<beast::tcp_stream> tls_s(std::move(tcp_s), *sh->tls);
    // The server name has to be in place before the handshake, whose first message carries it.
    if (!SSL_set_tlsext_host_name(tls_s.native_handle(), host_.c_str())) {
      co_return unexpected(err(HttpTransportError::Kind::Connect, "SNI could not be set"));
    }
    // verify_peer alone checks the certificate chain; this also ties the certificate to the host
    // from the URL.
    tls_s.set_verify_callback(ssl::host_name_verification(host_));
    auto [tec] = co_await tls_s.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tec) co_return unexpected(err(HttpTransportError::Kind::Connect, why(tec, deadline)));
    result = co_await exchange(&tls_s, &req, &sh->options, &new_session, deadline, &on_event);
    // A close_notify exchange would wait behind a body left unread.
    if (result && result->complete) {
      auto [sec] = co_await tls_s.async_shutdown(asio::as_tuple(asio::use_awaitable));
      // Many servers drop the connection without a close_notify, which shows as one of these two
      // errors. Any other is only logged, because the answer has already been received.
      if (sec && sec != asio::ssl::error::stream_truncated && sec != asio::error::eof) {
        http_logger().debug("HTTP 연결 종료: " + sec.message());
      }
    }
  } else {
    result = co_await exchange(&tcp_s, &req, &sh->options, &new_session, deadline, &on_event);
    error_code ignored;
    tcp_s.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  // Stored before the result is checked, so a session id that came with an error status or a
  // broken body is kept. With requests in parallel, the last to get here wins.
  if (new_session) {
    std::lock_guard lk(sh->mu);
    sh->session = *new_session;
  }
  if (!result) co_return result;
  // Error statuses become errors only here, after the session and the connection have been dealt
  // with; body is the excerpt exchange made.
  if (result->status >= 400) {
    co_return unexpected(HttpTransportError{HttpTransportError::Kind::Status, result->body, result->status});
  }
  co_return result;
}

asio::awaitable<util::Expected<types::JsonRpcResponse, HttpTransportError>> HttpTransport::send_request(
    types::JsonRpcRequest request) {
  std::string text = uj::write(request);
  // A stream may carry server requests and notifications before the answer.
  std::optional<types::JsonRpcResponse> found;
  // Only the event that answers it is parsed whole.
  OnEvent answers = [&found, id = request.id](std::string_view data) {
    if (types::answer_id(data) != id) return false;
    auto v = uj::parse(data);
    if (!v) return false;
    auto resp = uj::from_value<types::JsonRpcResponse>(std::move(*v));
    if (resp) found = std::move(*resp);
    return found.has_value();
  };
  auto posting = do_post(std::move(text), std::move(answers));
  auto reply = co_await std::move(posting);
  if (!reply) co_return unexpected(reply.error());
  // No scan means an ordinary body, which is decoded as a whole below.
  if (reply->scan) {
    if (found) co_return std::move(*found);
    co_return unexpected(stream_without_answer(*reply->scan, request.id, reply->body, shared_->options.event_limit));
  }
  auto resp = uj::read<types::JsonRpcResponse>(reply->body);
  if (!resp) co_return unexpected(err(HttpTransportError::Kind::Parse, resp.error() + ": " + util::utf8_excerpt(reply->body)));
  co_return std::move(*resp);
}

asio::awaitable<util::Expected<std::string, HttpTransportError>> HttpTransport::send_request_text(
    types::JsonRpcRequest request) {
  std::string text = uj::write(request);
  // The event whose message answers the request, found without parsing the others whole.
  std::optional<std::string> found;
  // The view is valid only during the call, so the matching event is copied into found.
  OnEvent answers = [&found, id = request.id](std::string_view data) {
    if (types::answer_id(data) == id) found.emplace(data);
    return found.has_value();
  };
  auto posting = do_post(std::move(text), std::move(answers));
  auto reply = co_await std::move(posting);
  if (!reply) co_return unexpected(reply.error());
  // An ordinary body is returned as it came: neither its JSON nor its id is checked here, which
  // leaves that to the caller.
  if (!reply->scan) co_return std::move(reply->body);
  if (found) co_return std::move(*found);
  co_return unexpected(stream_without_answer(*reply->scan, request.id, reply->body, shared_->options.event_limit));
}

asio::awaitable<util::Expected<void, HttpTransportError>> HttpTransport::send_notification(
    types::JsonRpcNotification notification) {
  std::string text = uj::write(notification);
  // No callback is passed because no answer is expected. A status below 400 is success, whatever
  // the body holds, so an empty 202 is fine.
  auto reply = co_await do_post(std::move(text));
  if (!reply) co_return unexpected(reply.error());
  co_return util::Expected<void, HttpTransportError>{};
}

}  // namespace quorvel::core::mcp::transport

#include "oauth/redirect_receiver.hpp"

#include "util/detached.hpp"
#include "util/utf8.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel::core::oauth {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kReadLimit = 4096;

constexpr const char* kPageStyle = "font-family:sans-serif;text-align:center;padding:60px";

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the UTF-8 sequence starting at `i` of valid UTF-8 text, and its code point.
std::size_t next_code_point(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  cp = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits and "+" stay as they are.
// Bytes that are not UTF-8 give the empty text.
std::string decode_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      const int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return util::is_valid_utf8(out) ? out : std::string();
}

std::string escape_html(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string success_page() {
  return fmt::format(
      "<!DOCTYPE html>\n<html><body style=\"{}\">\n<h2>인증 완료!</h2>\n<p>Quorvel로 돌아가세요.</p>\n"
      "<p>이 창은 자동으로 닫힙니다.</p>\n<script>setTimeout(()=>window.close(),2000)</script>\n</body></html>",
      kPageStyle);
}

std::string failure_page(std::string_view error) {
  return fmt::format(
      "<!DOCTYPE html>\n<html><body style=\"{}\">\n<h2>인증 실패</h2>\n<p>{}</p>\n<p>이 창을 닫아도 됩니다.</p>\n"
      "</body></html>",
      kPageStyle, escape_html(error));
}

// A cancelled wait ends without a result, so a time limit around it wins.
void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// One accepted connection and its read limit; shared with the limit's handler.
struct RedirectConnection {
  explicit RedirectConnection(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  void close() {
    boost::system::error_code ec;
    timer.cancel();
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  bool expired = false;
  bool answering = false;  // its request line is in: it no longer gives way
};

struct ConnectionCloser {
  std::shared_ptr<RedirectConnection> conn;
  ~ConnectionCloser() { conn->close(); }
};

// What one connection sent: a request line's parameters, nothing usable (silent past
// its limit, half a line, a failed read while others may still come), or a read error.
struct ReadRequest {
  enum class Kind { params, dropped, failed } kind = Kind::dropped;
  RedirectParams params;
  std::string error;
};

// Reads until the request line's line feed, the cap or the end. With a limit, a
// connection that takes longer is dropped, as is one whose read fails (`tolerant`);
// otherwise a failed read is the error and a cancelled one throws.
asio::awaitable<ReadRequest> read_request(std::shared_ptr<RedirectConnection> conn,
                                          std::optional<std::chrono::milliseconds> limit, bool tolerant) {
  if (limit) {
    conn->timer.expires_after(*limit);
    conn->timer.async_wait([conn](const boost::system::error_code& e) {
      if (e) return;
      conn->expired = true;
      boost::system::error_code ignored;
      conn->socket.cancel(ignored);
    });
  }
  std::array<char, kReadLimit> buffer{};
  std::size_t got = 0;
  boost::system::error_code ec;
  while (got < buffer.size()) {
    const std::size_t n = co_await conn->socket.async_read_some(
        asio::buffer(buffer.data() + got, buffer.size() - got), asio::redirect_error(asio::use_awaitable, ec));
    got += n;
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted && conn->expired) co_return ReadRequest{};
    if (ec && tolerant) co_return ReadRequest{};
    throw_if_aborted(ec);
    if (ec) co_return ReadRequest{ReadRequest::Kind::failed, {}, fmt::format("요청 읽기 실패: {}", ec.message())};
    if (std::string_view(buffer.data(), got).find('\n') != std::string_view::npos) break;
  }
  co_return ReadRequest{ReadRequest::Kind::params, parse_redirect_request(std::string_view(buffer.data(), got)), {}};
}

// The page for `params` (failure page naming why, or the success page), written
// whole; a failed or expired write is ignored.
asio::awaitable<void> answer(std::shared_ptr<RedirectConnection> conn, RedirectParams params,
                             std::optional<std::string> expected_state) {
  std::optional<std::string> failure;
  if (params.error) failure = *params.error;
  else if (params.code.empty()) failure = kMissingCodeText;
  else if (expected_state && params.state != *expected_state) failure = kStateMismatchText;
  const std::string response = redirect_response(failure);
  boost::system::error_code ec;
  co_await asio::async_write(conn->socket, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
}

util::Expected<RedirectCode, std::string> outcome(RedirectParams params) {
  if (params.error) return util::unexpected(fmt::format("OAuth 에러: {}", *params.error));
  if (params.code.empty()) return util::unexpected(std::string(kMissingCodeText));
  return RedirectCode{std::move(params.code), std::move(params.state)};
}

// A wait for the expected state: the listener, the connections being served side by
// side, and the result once one of them brought it. Touched only on the listener's strand.
struct RedirectWait {
  RedirectWait(asio::ip::tcp::acceptor l, std::string state, std::chrono::milliseconds limit)
      : listener(std::move(l)), expected_state(std::move(state)), connection_limit(limit) {}

  // Frees the connection's place before the peer sees it closed.
  void release(const std::shared_ptr<RedirectConnection>& conn) {
    std::erase(serving, conn);
    conn->close();
  }
  // At the bound, the oldest connection still waiting for its request line gives way to
  // a new one (the browser's may be the newest): first one with nothing unread, as it
  // waits on its peer, else any. None when every place is answering.
  std::shared_ptr<RedirectConnection> giving_way() const {
    std::shared_ptr<RedirectConnection> reading;
    for (const auto& c : serving) {
      if (c->answering) continue;
      boost::system::error_code ec;
      if (c->socket.available(ec) == 0 || ec) return c;
      if (!reading) reading = c;
    }
    return reading;
  }
  // The wait is over (a result, a failure or a time limit): nothing is served any more.
  void finish() {
    finished = true;
    boost::system::error_code ignored;
    listener.close(ignored);
    auto open = std::move(serving);
    for (auto& c : open) c->close();
  }

  asio::ip::tcp::acceptor listener;
  const std::string expected_state;
  const std::chrono::milliseconds connection_limit;
  std::vector<std::shared_ptr<RedirectConnection>> serving;
  std::optional<util::Expected<RedirectCode, std::string>> result;
  bool finished = false;
};

struct WaitFinisher {
  std::shared_ptr<RedirectWait> wait;
  ~WaitFinisher() { wait->finish(); }
};

// One connection of a wait for the expected state; the one that carries it ends the wait.
asio::awaitable<void> serve_connection(std::shared_ptr<RedirectWait> wait, std::shared_ptr<RedirectConnection> conn) {
  auto reading = read_request(conn, wait->connection_limit, true);
  ReadRequest request = co_await std::move(reading);
  if (wait->finished) co_return;
  if (request.kind != ReadRequest::Kind::params) {
    wait->release(conn);
    co_return;
  }
  conn->answering = true;
  auto answering = answer(conn, request.params, wait->expected_state);
  co_await std::move(answering);
  if (wait->finished) co_return;
  wait->release(conn);
  if (request.params.state != wait->expected_state) co_return;
  wait->result = outcome(std::move(request.params));
  // Wakes the accept loop, which returns the result.
  boost::system::error_code ignored;
  wait->listener.close(ignored);
}

// Without an expected state: the first connection's request decides; later ones stay
// in the listener's queue until it is closed.
asio::awaitable<util::Expected<RedirectCode, std::string>> first_request(asio::ip::tcp::acceptor listener) {
  boost::system::error_code ec;
  auto conn = std::make_shared<RedirectConnection>(listener.get_executor());
  ConnectionCloser closer{conn};
  co_await listener.async_accept(conn->socket, asio::redirect_error(asio::use_awaitable, ec));
  throw_if_aborted(ec);
  if (ec) co_return util::unexpected(fmt::format("연결 수신 실패: {}", ec.message()));
  auto reading = read_request(conn, std::nullopt, false);
  ReadRequest request = co_await std::move(reading);
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  if (cancel_state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (request.kind == ReadRequest::Kind::failed) co_return util::unexpected(std::move(request.error));
  auto answering = answer(conn, request.params, std::nullopt);
  co_await std::move(answering);
  conn->close();
  listener.close(ec);
  co_return outcome(std::move(request.params));
}

}  // namespace

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = next_code_point(text, i, cp);
    if (is_white_space(cp)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(text.substr(i, n));
    }
    i += n;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

RedirectParams parse_redirect_request(std::string_view raw) {
  const std::string text = util::lossy_utf8(raw);
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  const auto words = split_white_space(line);
  RedirectParams params;
  if (words.size() < 2) return params;
  std::string_view target = words[1];
  const auto q = target.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view query = target.substr(q + 1);
  if (auto end = query.find('?'); end != std::string_view::npos) query = query.substr(0, end);
  while (true) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Names are matched as sent: "co%64e" is not "code".
    if (name == "code") params.code = decode_value(value);
    else if (name == "state") params.state = decode_value(value);
    else if (name == "error") params.error = decode_value(value);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return params;
}

std::string redirect_response(const std::optional<std::string>& failure) {
  const std::string body = failure ? failure_page(*failure) : success_page();
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      failure ? "400 Bad Request" : "200 OK", body.size(), body);
}

asio::awaitable<util::Expected<RedirectCode, std::string>> wait_for_redirect(
    asio::ip::tcp::acceptor listener, std::optional<std::string> expected_state,
    std::chrono::milliseconds connection_limit) {
  if (!expected_state) {
    auto first = first_request(std::move(listener));
    co_return co_await std::move(first);
  }
  // Connections are served side by side, each within its own limit: silent or stray
  // ones (another state, half a line) cannot hold up the browser's redirect behind them,
  // nor keep it out by holding every place.
  auto ex = listener.get_executor();
  auto wait = std::make_shared<RedirectWait>(std::move(listener), std::move(*expected_state), connection_limit);
  // However the wait ends (a time limit included), the listener and every connection
  // still open are closed without an answer.
  WaitFinisher finisher{wait};
  for (;;) {
    boost::system::error_code ec;
    auto conn = std::make_shared<RedirectConnection>(ex);
    co_await wait->listener.async_accept(conn->socket, asio::redirect_error(asio::use_awaitable, ec));
    if (wait->result) co_return std::move(*wait->result);
    throw_if_aborted(ec);
    if (ec) co_return util::unexpected(fmt::format("연결 수신 실패: {}", ec.message()));
    if (wait->serving.size() >= kRedirectConnectionsAtOnce) {
      // Held places are no reason to turn the browser away: a waiting one gives way.
      auto oldest = wait->giving_way();
      if (!oldest) {
        conn->close();
        continue;
      }
      wait->release(oldest);
    }
    wait->serving.push_back(conn);
    util::spawn_detached(ex, serve_connection(wait, conn), "sign-in redirect connection");
  }
}

}  // namespace quorvel::core::oauth

#pragma once
// The relay's HTTP/1.1 on one connection: reading request heads and bodies within their
// caps and time limits, and writing answers.
//
// Thread-safety: every function runs on the connection's strand.
#include "mcp/relay/answers.hpp"
#include "mcp/relay/connection.hpp"
#include "mcp/relay/dispatch.hpp"
#include "mcp/relay/share.hpp"
#include "mcp/relay/stage_times.hpp"
#include "mcp/relay/state.hpp"
#include "util/expected.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::core::mcp::relay {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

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
using Response = boost::beast::http::response<AnswerBody>;

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using BodyParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Feeds the parser what the buffer already holds. True when that settles the read: the
// parser is done (with the head alone when `head_only`), or `ec` holds its error. Beast
// would hand even such a read back through the strand, a hop the usual request (head and
// body in one segment) has no need of.
template <class Parser>
bool parse_buffered(Parser& parser, boost::beast::flat_buffer& buffer, bool head_only, boost::system::error_code& ec) {
  auto done = [&] { return head_only ? parser.is_header_done() : parser.is_done(); };
  while (!done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (used == 0) return false;
  }
  return done();
}

// Reads until the buffer holds a whole request head (up to its blank line), within the
// head cap; `limit`: from the first read on (none: within the deadline already set).
boost::asio::awaitable<boost::system::error_code> read_head_bytes(
    Connection* conn, boost::beast::flat_buffer* buffer, std::size_t header_limit,
    std::optional<std::chrono::steady_clock::duration> limit);

// Beast refuses a head with a control byte or DEL in a field value outright, with no
// answer. Such a byte is made an obs-text byte (0x80) instead, which Beast takes and the
// checks of the request then judge as they judge any other unreadable value (a token
// with one counts as missing). The request line is left as it is.
void soften_field_bytes(boost::beast::flat_buffer& buffer);

// Reads the body of the current request from the connection, within the caps.
class StreamBody final : public BodyReader {
 public:
  StreamBody(Connection* conn, boost::beast::flat_buffer* buffer, HeadParser* head, const RelayLimits* limits,
             StageTimes* stages)
      : conn_(conn), buffer_(buffer), head_(head), limits_(limits), stages_(stages) {}

  boost::asio::awaitable<util::Expected<std::string>> read() override;

  bool was_read() const { return read_; }
  // The connection cannot carry another request (the body was not read to its end).
  bool broken() const { return broken_; }

 private:
  Connection* conn_;
  boost::beast::flat_buffer* buffer_;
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

  boost::asio::awaitable<void> gone() override;

 private:
  Connection* conn_;
};

Response to_http(HttpAnswer a, unsigned version, bool keep_alive);

// Writes the answer at once as far as the socket takes it, the rest within `limit`. Head
// and body go out in one gathered write, without the serializer's buffer machinery: it
// cost more than the write itself. `slot`: the request's place in its session's share, if
// it has one. It is leaving while the answer goes out at once, and held again if the rest
// has to wait for the peer.
boost::asio::awaitable<boost::system::error_code> write_answer(Connection* conn, Response* res,
                                                               std::chrono::steady_clock::duration limit,
                                                               SessionSlot* slot);

// An end of a connection not worth a log line: the peer left, or the relay closed it.
bool quiet_end(const boost::system::error_code& ec);

// After a refusal whose body is still unread: discard it (within the caps) so the next
// request can follow. False when the connection must close instead.
boost::asio::awaitable<bool> discard_body(Connection* conn, boost::beast::flat_buffer* buffer, HeadParser* head,
                                          const RelayLimits* limits);

// Before closing a connection whose request was not read to its end: stop sending and
// take in what the peer is still sending for a moment, so that the answer already written
// is not lost to a reset.
boost::asio::awaitable<void> linger_close(Connection* conn);

}  // namespace quorvel::core::mcp::relay

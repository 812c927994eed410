#pragma once
// What reading one HTTP/1.1 message with Beast may make the program hold, on both ends
// (the relay's requests, the MCP client's answers).
//
// Beast's parser caps the head (header_limit) and the body (body_limit), but a chunk
// size line with its extensions, and the trailer, have no cap of their own there: the
// parser asks for more until the line ends, and an unbounded read buffer grows with it.
// A buffer made by bounded_read_buffer() holds the head cap plus a little slack and no
// more, so a line past that fails the read (http::error::buffer_overflow) instead.
//
//   beast::flat_buffer buf = util::http::bounded_read_buffer(head_limit);
//   parser.header_limit(head_limit);
//   parser.body_limit(body_limit);
//   co_await http::async_read(stream, buf, parser, ...);
//   switch (util::http::crossed_bound(ec)) { ... }
//
// Header-only; the functions are pure.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace quorvel::core::util::http {

// Room a read buffer has beyond the head cap: enough for any chunk line or trailer a
// sound peer sends, and for the parser's look-ahead.
inline constexpr std::size_t kReadBufferSlack = 16 * 1024;

inline boost::beast::flat_buffer bounded_read_buffer(std::size_t head_limit) {
  return boost::beast::flat_buffer(head_limit + kReadBufferSlack);
}

// Which cap a failed read ran into, if any.
enum class Bound { None, Head, Line, Body };

inline Bound crossed_bound(const boost::system::error_code& ec) {
  namespace h = boost::beast::http;
  if (ec == h::error::header_limit) return Bound::Head;
  if (ec == h::error::buffer_overflow) return Bound::Line;
  if (ec == h::error::body_limit) return Bound::Body;
  return Bound::None;
}

}  // namespace quorvel::core::util::http

#pragma once
// MCP over HTTP: each message is one POST on a connection of its own.
//
// - "http://" is plain TCP, "https://" is TLS with the certificate and the host name
//   verified (system trust store, plus an extra CA for tests).
// - A host part without a port uses 80 or 443; the "Host" header keeps it as written.
// - The session value is taken from "Mcp-Session-Id" or "Mcp-Session" and sent back
//   under both names; an answer in the "text/event-stream" form is read event by event
//   as it arrives, up to the response with the request's id (the stream may stay open).
// - Redirects are not followed; the whole exchange has a time limit (30 s by default).
// - Every byte an answer can make the program hold is capped: the head, each chunk size
//   line with its extensions and the trailer (the head cap plus a little slack), the body
//   (64 MiB by default) and each event of an event stream. An answer past a cap fails
//   the request with the cap's text and `bound` set to the cap's name; the client then
//   counts the server as failed.
//
// Thread-safety: all operations may run concurrently; the session value is guarded.
#include "mcp/transport/sse.hpp"
#include "mcp/types/jsonrpc.hpp"
#include "util/expected.hpp"
#include "util/peer_limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core::mcp::transport {

struct HttpTransportError {
  enum class Kind { Connect, Serialize, Status, Parse, InvalidUrl };
  Kind kind;
  std::string text;  // for Status: the body
  unsigned status = 0;
  std::optional<peer::Bound> bound;  // the cap the answer crossed

  std::string display() const;
};

// The texts of the caps, each with its limit in bytes.
namespace http_text {
// "응답 헤더가 한도({n}바이트)를 넘었습니다"
std::string head_too_large(std::size_t limit);
// "응답의 청크 줄 또는 트레일러가 한도({n}바이트)를 넘었습니다"
std::string line_too_large(std::size_t limit);
// "응답 바디가 한도({n}바이트)를 넘었습니다"
std::string body_too_large(std::size_t limit);
// "SSE 이벤트가 한도({n}바이트)를 넘었습니다"
std::string event_too_large(std::size_t limit);
}  // namespace http_text

struct HttpOptions {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  // The status line and header fields; a chunk line or the trailer may take a little more.
  size_t head_limit = peer::kServerHeadBytes;
  size_t body_limit = peer::kServerMessageBytes;
  // The data of one event of an event stream.
  size_t event_limit = peer::kServerMessageBytes;
  // PEM of a further trusted CA (tests); the system trust store is always used.
  std::optional<std::string> extra_ca_pem;
};

class HttpTransport {
 public:
  static util::Expected<HttpTransport, HttpTransportError> create(boost::asio::any_io_executor ex, std::string url,
                                                                  HttpOptions options = {});

  boost::asio::awaitable<util::Expected<types::JsonRpcResponse, HttpTransportError>> send_request(
      types::JsonRpcRequest request);
  // The same exchange, with the answer's JSON text unparsed: the body, or the data of the
  // event that answers (for answers that are passed on rather than looked into). The text
  // is not checked to be a JSON-RPC response here.
  boost::asio::awaitable<util::Expected<std::string, HttpTransportError>> send_request_text(
      types::JsonRpcRequest request);
  boost::asio::awaitable<util::Expected<void, HttpTransportError>> send_notification(
      types::JsonRpcNotification notification);
  void shutdown();

  // Takes each event of an event-stream answer as it arrives; true: it was the one awaited.
  using OnEvent = std::function<bool(std::string_view data)>;
  struct Reply {
    unsigned status = 0;
    std::string content_type;
    // Decoded lossily. Of an event stream read through on_event: its first bytes only.
    std::string body;
    // Set when the answer was an event stream read through on_event: how its scan ended.
    std::optional<SseScan> scan;
    bool complete = true;  // false: the rest of the body was left unread
  };
  // An event-stream answer goes to on_event, if given, event by event until it returns
  // true; the stream is not read further then.
  boost::asio::awaitable<util::Expected<Reply, HttpTransportError>> do_post(std::string body, OnEvent on_event = {});

  const std::string& url() const { return url_; }
  const std::string& host_part() const { return host_part_; }
  const std::string& path_part() const { return path_part_; }
  std::optional<std::string> session() const;

  struct Shared;

 private:
  HttpTransport() = default;
  std::string url_, host_part_, path_part_, host_, port_;
  bool tls_ = false;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::core::mcp::transport

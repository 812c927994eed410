#pragma once
// The HTTP client of the web-API callers (token checks, OAuth, Google, GitHub, Jira,
// Notion, Slack, fetch): libcurl's multi interface driven by Asio socket readiness on a
// strand, so no Asio thread ever blocks on the network.
//
//   http::Client client(ex, {.user_agent = "quorvel", .total_timeout = 10s});
//   http::Request req(http::Method::get, base + "/user");
//   req.bearer(token);
//   auto resp = co_await client.send(std::move(req));   // waits for the response head
//   if (!resp) ... resp.error().display() ...                // no answer
//   auto text = co_await resp->text();                    // the body, decoded by its charset
//   auto piece = co_await resp->read_piece();             // or piece by piece; "" at the end
//
// Every request: only http and https (also on redirects), header names and values
// checked before anything is sent, redirects followed by the client itself (303, and
// 301/302 after a POST, become a body-less GET; 307/308 keep method and body), sensitive
// headers and Authorization/Cookie dropped when a redirect leads to another origin
// (scheme, host or port), a redirect that would send the body to another origin
// failing with the redirect error, the path sent as given (no dot-segment removal), no compression negotiated, no
// "Expect: 100-continue", proxies from the environment (http_proxy, https_proxy,
// no_proxy). Header values marked sensitive are never logged.
//
// Thread-safety: a Client may be copied and shared; copies share one connection pool,
// and send() may be called from any thread, any number of times at once. A Response
// belongs to one task. Cancelling an awaited send() or body read (Asio per-operation
// cancellation) stops the transfer and closes its connection; so does destroying a
// Response whose body was not read to the end.
#include "util/expected.hpp"
#include "util/http/head.hpp"
#include "util/http/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::util::http {

struct ClientOptions {
  // Sent as User-Agent unless a request names its own; unset: no User-Agent header.
  std::optional<std::string> user_agent;
  // From the start of a request until its whole body has been read, redirects included.
  // Unset: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = true;
  // Redirects followed per request; one more fails with the redirect error.
  unsigned max_redirects = 10;
  // Only https, on redirects too: another scheme is the builder error, a redirect to one
  // the redirect error.
  bool https_only = false;
  // Added to each request that has no header of the same name.
  std::vector<Header> default_headers;
  // Longest response body accepted; a longer one fails with the body error. Unset: no cap.
  std::optional<std::size_t> max_body_bytes;
  // Trust exactly the certificates of this PEM file instead of the system's (tests).
  std::optional<std::string> ca_file;
  // Longest wait for a connection. Unset: libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A transfer moving fewer than `bytes_per_second` for `period` (waiting for the answer
  // included) fails with the send or body error. Unset: no such check.
  struct LowSpeed {
    long bytes_per_second = 1;
    std::chrono::seconds period{60};
  };
  std::optional<LowSpeed> low_speed;
};

namespace detail {
struct Transfer;
class Engine;
}  // namespace detail

class Response {
 public:
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) = delete;
  ~Response();

  int status() const;
  // "200 OK", "404 Not Found", "599 <unknown status code>".
  std::string status_text() const;
  bool is_success() const { return status() >= 200 && status() <= 299; }
  // Every header of the final response, in order, duplicates kept.
  const std::vector<ResponseHeader>& headers() const;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The URL that gave this response (after redirects), without user info.
  const std::string& url() const;
  // After the body was read: it stopped at the request's receive_limit.
  bool cut_short() const;

  // The whole body. Each of these reads it once; a failure is the body error.
  boost::asio::awaitable<Expected<std::string, Error>> bytes();
  // The body as it arrives: each call gives the next piece, as the transfer library
  // handed it over, and the empty string at the end. What arrived before a failure
  // comes before the body error. Not mixed with the whole-body reads.
  boost::asio::awaitable<Expected<std::string, Error>> read_piece();
  // The body as UTF-8 text, decoded by the Content-Type charset (charset.hpp).
  boost::asio::awaitable<Expected<std::string, Error>> text();
  // The body parsed as JSON by the strict reader (util/json_reader.hpp); a body that is
  // not JSON gives the decode error.
  boost::asio::awaitable<Expected<nlohmann::json, Error>> json();

 private:
  friend class Client;
  explicit Response(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
  std::shared_ptr<detail::Transfer> t_;
};

class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, ClientOptions options = {});

  // Sends the request and waits for the head of the final response. The failures are
  // Error::Kind builder, send and redirect.
  boost::asio::awaitable<Expected<Response, Error>> send(Request request) const;

  const ClientOptions& options() const { return *options_; }

 private:
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<const ClientOptions> options_;
};

}  // namespace quorvel::core::util::http

#pragma once
// The receiver of the browser redirect that ends a sign-in: accepts connections on a
// loopback listener, reads each one's request line, takes `code`, `state` and `error`
// from the target's query, answers a small HTML page and closes it.
//
//   auto got = co_await wait_for_redirect(std::move(acceptor), expected_state);
//   // Expected<RedirectCode, std::string>: the code and state, or a failure text
//
// Only the request line is looked at (read until its line feed, at most 4096 bytes).
// The success page is sent only for a request that carries a code, no error and the
// expected state; every other request gets the failure page (status 400) naming why.
//
// With an expected state, only a request carrying that state ends the wait: any other
// connection (another state, no state, half a request line, a read that fails or takes
// longer than `connection_limit`) is answered or dropped, so a stray local connection
// cannot spoil the sign-in. Connections are served side by side, at most
// kRedirectConnectionsAtOnce at a time; one that arrives while that many are open takes
// the place of the oldest one still waiting for its request line (one with nothing
// unread first), which is closed unanswered; only when every place is being answered is
// the new one closed at once. Without an expected state, the first request ends the wait (later
// connections are never accepted), and a state that differs still returns the pair for
// the caller to report.
//
// Cancelling the wait (a time limit) closes the listener and any accepted connection
// without an answer and ends the operation with operation_aborted. Thread-safety: the
// wait and the connections it serves run on the listener's executor, which must be a
// strand (or a one-thread context); the parsing functions are pure and thread-safe.
#include "util/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::oauth {

inline constexpr const char* kMissingCodeText = "code 파라미터 누락";
inline constexpr const char* kStateMismatchText = "state 파라미터 불일치 — CSRF 공격 가능성";

struct RedirectParams {
  std::string code;
  std::string state;
  std::optional<std::string> error;
  friend bool operator==(const RedirectParams&, const RedirectParams&) = default;
};

struct RedirectCode {
  std::string code;
  std::string state;
};

// The parameters of a raw request (what the read delivered).
RedirectParams parse_redirect_request(std::string_view raw);

// The whole HTTP response: the success page (200) when `failure` is none, else the
// failure page (400) showing `failure` as escaped text.
std::string redirect_response(const std::optional<std::string>& failure);

// The pieces of `text` (UTF-8) between runs of Unicode white space, empty ones dropped.
std::vector<std::string> split_white_space(std::string_view text);

// Serves the redirect; see above. Failure texts: "연결 수신 실패: {}", "요청 읽기
// 실패: {}", "OAuth 에러: {}", "code 파라미터 누락".
inline constexpr std::chrono::milliseconds kRedirectConnectionLimit{std::chrono::seconds(3)};
inline constexpr std::size_t kRedirectConnectionsAtOnce = 16;

boost::asio::awaitable<util::Expected<RedirectCode, std::string>> wait_for_redirect(
    boost::asio::ip::tcp::acceptor listener, std::optional<std::string> expected_state,
    std::chrono::milliseconds connection_limit = kRedirectConnectionLimit);

}  // namespace quorvel::core::oauth

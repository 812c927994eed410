// The sign-in's redirect receiver over raw TCP: what it takes from the request line,
// what it answers, and that its port is free afterwards.
#include "fixtures/fake_google.hpp"
#include "oauth/redirect_receiver.hpp"
#include "support/loopback_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quorvel::core;
using quorvel::test::connect_loopback;
using quorvel::test::parse_raw_response;
namespace asio = boost::asio;

namespace {

struct Served {
  std::optional<util::Expected<oauth::RedirectCode, std::string>> result;
  std::string raw;  // the whole answer
  std::uint16_t port = 0;
  // The first connection did not end the wait: a second one sent "code=Z&state=S".
  bool went_on = false;
  std::string second_raw;
};

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

constexpr auto kTestConnectionLimit = std::chrono::milliseconds(500);

// Serves one connection that sends `writes` one after another (none: connects and
// closes its sending side at once); when that does not end the wait, a second
// connection sends a request with code Z and state S.
Served serve(const std::vector<std::string>& writes, std::optional<std::string> expected_state) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor listener(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Served out;
  out.port = listener.local_endpoint().port();
  std::atomic<bool> done{false};
  asio::co_spawn(ctx, oauth::wait_for_redirect(std::move(listener), std::move(expected_state), kTestConnectionLimit),
                 [&](std::exception_ptr e, util::Expected<oauth::RedirectCode, std::string> r) {
                   if (!e) out.result.emplace(std::move(r));
                   done = true;
                 });
  std::thread runner([&] { ctx.run_for(std::chrono::seconds(10)); });
  const int fd = connect_loopback(out.port);
  EXPECT_GE(fd, 0);
  for (const auto& w : writes) {
    (void)!::send(fd, w.data(), w.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  if (writes.empty()) ::shutdown(fd, SHUT_WR);
  out.raw = read_all(fd);
  ::close(fd);
  for (int i = 0; i < 30 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) {
    out.went_on = true;
    const int second = connect_loopback(out.port);
    const std::string req = "GET /?code=Z&state=S HTTP/1.1\r\n\r\n";
    (void)!::send(second, req.data(), req.size(), MSG_NOSIGNAL);
    out.second_raw = read_all(second);
    ::close(second);
  }
  runner.join();
  return out;
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(RedirectReceiver, AnswersEachRequestLineUntilTheExpectedState) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    bool ends;                        // this request ends the wait
    std::optional<std::string> code;  // the pair's code, or none for a failure
    std::string state_or_failure;     // the pair's state, or the failure text
    int status;                       // 0: no answer
    std::string page_text;            // a text the page shows
  };
  const std::string ok_tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"code and state, either order", {"GET /?state=S&code=C" + ok_tail}, true, "C", "S", 200, "인증 완료!"},
      {"request line split across two writes", {"GET /?state=S&co", "de=C" + ok_tail}, true, "C", "S", 200, "인증 완료!"},
      {"request line without CR", {"GET /?code=C&state=S HTTP/1.1\nHost: x\n\n"}, true, "C", "S", 200, "인증 완료!"},
      {"%2F decoded, plus kept", {"GET /?code=4%2F0A+b&state=S" + ok_tail}, true, "4/0A+b", "S", 200, "인증 완료!"},
      {"a second ? ends the query", {"GET /?state=S&code=C?x=1&code=D" + ok_tail}, true, "C", "S", 200, "인증 완료!"},
      {"the later code wins", {"GET /?code=A&state=S&code=B" + ok_tail}, true, "B", "S", 200, "인증 완료!"},
      {"co%64e is not code", {"GET /?co%64e=C&state=S" + ok_tail}, true, std::nullopt, "code 파라미터 누락", 400,
       "<p>code 파라미터 누락</p>"},
      {"Code is not code", {"GET /?Code=C&state=S" + ok_tail}, true, std::nullopt, "code 파라미터 누락", 400,
       "<p>code 파라미터 누락</p>"},
      {"missing code", {"GET /?state=S" + ok_tail}, true, std::nullopt, "code 파라미터 누락", 400,
       "<p>code 파라미터 누락</p>"},
      {"code that is not UTF-8", {"GET /?code=%FF&state=S" + ok_tail}, true, std::nullopt, "code 파라미터 누락", 400,
       "인증 실패"},
      {"error wins over code, escaped",
       {"GET /?code=C&state=S&error=%3Cb%3E%26'\"x" + ok_tail},
       true,
       std::nullopt,
       "OAuth 에러: <b>&'\"x",
       400,
       "<p>&lt;b&gt;&amp;&#39;&quot;x</p>"},
      {"empty error with the state still an error", {"GET /?error=&state=S&code=C" + ok_tail}, true, std::nullopt,
       "OAuth 에러: ", 400, "<p></p>"},
      // Requests without the expected state are answered, and the wait goes on.
      {"one word", {"GET\r\n\r\n"}, false, {}, {}, 400, "인증 실패"},
      {"empty request", {}, false, {}, {}, 400, "인증 실패"},
      {"an error without the state", {"GET /?error=&code=C" + ok_tail}, false, {}, {}, 400, "<p></p>"},
      {"another state", {"GET /?code=C&state=T" + ok_tail}, false, {}, {}, 400,
       "<p>state 파라미터 불일치 — CSRF 공격 가능성</p>"},
      {"a state S2 that only starts like S", {"GET /?code=C&state=S2" + ok_tail}, false, {}, {}, 400,
       "<p>state 파라미터 불일치 — CSRF 공격 가능성</p>"},
      // Half a request line and then silence: dropped at the connection's limit.
      {"half a request line", {"GET /?state=S&co"}, false, {}, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s = serve(c.writes, std::string("S"));
    ASSERT_TRUE(s.result.has_value());
    EXPECT_EQ(s.went_on, !c.ends);
    if (!c.ends) {
      ASSERT_TRUE(s.result->has_value()) << s.result->error();
      EXPECT_EQ((*s.result)->code, "Z");
      EXPECT_EQ((*s.result)->state, "S");
      EXPECT_TRUE(s.second_raw.starts_with("HTTP/1.1 200 OK\r\n")) << s.second_raw;
    } else if (c.code) {
      ASSERT_TRUE(s.result->has_value()) << s.result->error();
      EXPECT_EQ((*s.result)->code, *c.code);
      EXPECT_EQ((*s.result)->state, c.state_or_failure);
    } else {
      ASSERT_FALSE(s.result->has_value());
      EXPECT_EQ(s.result->error(), c.state_or_failure);
    }
    if (c.status == 0) {
      EXPECT_EQ(s.raw, "");
    } else {
      auto r = parse_raw_response(s.raw);
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(s.raw.starts_with(c.status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n"));
      EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
      EXPECT_EQ(r.headers["connection"], "close");
      // Bytes, not characters: the pages are Korean.
      EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
      EXPECT_LT(code_points(r.body), r.body.size());
      EXPECT_NE(r.body.find(c.page_text), std::string::npos) << r.body;
      EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>"));
      EXPECT_NE(r.body.find(R"(style="font-family:sans-serif;text-align:center;padding:60px")"), std::string::npos);
      EXPECT_EQ(r.body.find("<b>"), std::string::npos);
      EXPECT_EQ(r.body.find("setTimeout(()=>window.close(),2000)") != std::string::npos, c.status == 200);
    }
    // The listener is gone.
    int err = 0;
    EXPECT_EQ(connect_loopback(s.port, &err), -1);
    EXPECT_EQ(err, ECONNREFUSED);
  }
}

TEST(RedirectReceiver, WithoutAnExpectedStateTheFirstRequestDecides) {
  const std::string tail = " HTTP/1.1\r\n\r\n";
  Served other = serve({"GET /?code=C&state=T" + tail}, std::nullopt);
  EXPECT_FALSE(other.went_on);
  ASSERT_TRUE(other.result && other.result->has_value());
  EXPECT_EQ((*other.result)->state, "T");
  EXPECT_TRUE(other.raw.starts_with("HTTP/1.1 200 OK\r\n"));
  Served empty = serve({}, std::nullopt);
  EXPECT_FALSE(empty.went_on);
  ASSERT_TRUE(empty.result && !empty.result->has_value());
  EXPECT_EQ(empty.result->error(), "code 파라미터 누락");
}

TEST(RedirectReceiver, ParsesWhatTheFirstLineHolds) {
  using oauth::parse_redirect_request;
  using oauth::RedirectParams;
  EXPECT_EQ(parse_redirect_request("GET /?code=a%zz&state=%41%4a%4A HTTP/1.1"),
            (RedirectParams{"a%zz", "AJJ", std::nullopt}));
  EXPECT_EQ(parse_redirect_request("GET /cb?code=1&&=x&state HTTP/1.1\r\nX: ?code=2"),
            (RedirectParams{"1", "", std::nullopt}));
  EXPECT_EQ(parse_redirect_request("GET\u3000/?code=wide HTTP/1.1"), (RedirectParams{"wide", "", std::nullopt}));
  EXPECT_EQ(parse_redirect_request("GET /?code=%"), (RedirectParams{"%", "", std::nullopt}));
  EXPECT_EQ(parse_redirect_request(std::string(5000, 'x')), RedirectParams{});
}

// Everything the peer sent until it closed, or none when it had not closed by `limit`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A wait for the state "S" on its own thread until it is destroyed. Each connection may
// stay silent for a minute: whatever ends sooner is the receiver's doing.
struct StateWait {
  StateWait() {
    asio::ip::tcp::acceptor listener(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = listener.local_endpoint().port();
    result = promised.get_future();
    asio::co_spawn(ctx, oauth::wait_for_redirect(std::move(listener), std::string("S"), std::chrono::seconds(60)),
                   [this](std::exception_ptr e, util::Expected<oauth::RedirectCode, std::string> r) {
                     if (e) r = util::unexpected(std::string("<threw>"));
                     promised.set_value(std::move(r));
                   });
    runner = std::thread([this] { ctx.run_for(std::chrono::seconds(90)); });
  }
  ~StateWait() {
    ctx.stop();
    runner.join();
  }
  // The browser's redirect with code C and state S: it gets the success page, and the
  // wait ends with the code.
  void expect_browser_signs_in(std::chrono::milliseconds limit) {
    const int browser = connect_loopback(port);
    ASSERT_GE(browser, 0);
    const std::string req = "GET /?code=C&state=S HTTP/1.1\r\n\r\n";
    (void)!::send(browser, req.data(), req.size(), MSG_NOSIGNAL);
    auto page = read_until_closed(browser, limit);
    ::close(browser);
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->starts_with("HTTP/1.1 200 OK\r\n")) << *page;
    ASSERT_EQ(result.wait_for(limit), std::future_status::ready);
    auto got = result.get();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->code, "C");
    EXPECT_EQ(got->state, "S");
  }
  asio::io_context ctx;
  std::uint16_t port = 0;
  std::promise<util::Expected<oauth::RedirectCode, std::string>> promised;
  std::future<util::Expected<oauth::RedirectCode, std::string>> result;
  std::thread runner;
};

TEST(RedirectReceiver, ServesConnectionsSideBySideUpToItsBound) {
  StateWait wait;
  const auto port = wait.port;
  constexpr auto kWait = std::chrono::seconds(20);

  std::vector<int> silent;
  for (std::size_t i = 0; i < oauth::kRedirectConnectionsAtOnce; ++i) {
    silent.push_back(connect_loopback(port));
    ASSERT_GE(silent.back(), 0);
  }
  // One more than it serves at once: the oldest silent one gives way, closed without an
  // answer, and the new one is served in its place.
  silent.push_back(connect_loopback(port));
  ASSERT_GE(silent.back(), 0);
  EXPECT_EQ(read_until_closed(silent[0], kWait), std::optional<std::string>(""));
  ::close(silent[0]);
  silent.erase(silent.begin());
  // A silent one that ends its request (an empty one) is answered, and frees its place.
  ::shutdown(silent[0], SHUT_WR);
  auto gave_up = read_until_closed(silent[0], kWait);
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_TRUE(gave_up->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *gave_up;
  // The browser's redirect, with the other silent ones still open.
  wait.expect_browser_signs_in(kWait);
  if (::testing::Test::HasFatalFailure()) return;
  // The end of the wait closed the rest unanswered, and the listener.
  for (std::size_t i = 1; i < silent.size(); ++i) {
    EXPECT_EQ(read_until_closed(silent[i], kWait), std::optional<std::string>("")) << i;
  }
  for (int fd : silent) ::close(fd);
  int err = 0;
  EXPECT_EQ(connect_loopback(port, &err), -1);
  EXPECT_EQ(err, ECONNREFUSED);
}

// A local user who holds every place with silent connections and opens a new one as soon
// as one of them is closed: the browser's redirect is still served.
TEST(RedirectReceiver, RefilledSilentConnectionsDoNotKeepTheBrowserOut) {
  StateWait wait;
  const auto port = wait.port;
  constexpr auto kWait = std::chrono::seconds(20);

  std::atomic<bool> full{false}, stop{false};
  std::atomic<int> refills{0};
  std::thread holder([&] {
    // One more than the places: once one of them is closed, every place is held.
    std::vector<pollfd> held;
    for (std::size_t i = 0; i <= oauth::kRedirectConnectionsAtOnce; ++i) held.push_back({connect_loopback(port), POLLIN, 0});
    while (!stop) {
      if (::poll(held.data(), held.size(), 50) <= 0) continue;
      for (auto& p : held) {
        if (p.revents == 0) continue;
        char byte;
        if (::recv(p.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        ::close(p.fd);
        full = true;
        p.fd = connect_loopback(port);  // -1 once the listener is gone: poll skips it
        ++refills;
      }
    }
    for (auto& p : held)
      if (p.fd >= 0) ::close(p.fd);
  });
  struct Stop {
    std::thread& holder;
    std::atomic<bool>& stop;
    ~Stop() {
      stop = true;
      holder.join();
    }
  } ending{holder, stop};
  for (int i = 0; i < 2000 && !full; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(full);

  wait.expect_browser_signs_in(kWait);
  EXPECT_GT(refills.load(), 0);
}

TEST(RedirectReceiver, SecondConnectionIsNeverAnswered) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor listener(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  std::optional<bool> ok;
  asio::co_spawn(ctx, oauth::wait_for_redirect(std::move(listener), std::nullopt),
                 [&](std::exception_ptr, util::Expected<oauth::RedirectCode, std::string> r) { ok = r.has_value(); });
  std::thread runner([&] { ctx.run_for(std::chrono::seconds(10)); });
  const int first = connect_loopback(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int second = connect_loopback(port);  // queued, like a browser's icon request
  const std::string req = "GET /?code=C&state=S HTTP/1.1\r\n\r\n";
  (void)!::send(second, req.data(), req.size(), MSG_NOSIGNAL);
  (void)!::send(first, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[4096];
  std::string first_raw, second_raw;
  ssize_t n;
  while ((n = ::recv(first, buf, sizeof buf, 0)) > 0) first_raw.append(buf, static_cast<std::size_t>(n));
  while ((n = ::recv(second, buf, sizeof buf, 0)) > 0) second_raw.append(buf, static_cast<std::size_t>(n));
  ::close(first);
  ::close(second);
  runner.join();
  EXPECT_EQ(ok, true);
  EXPECT_TRUE(first_raw.starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(second_raw, "");
}

}  // namespace

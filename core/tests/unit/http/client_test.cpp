// The web-API HTTP client against the loopback fake of the outside services.
#include "util/http/client.hpp"

#include "fixtures/fake_web_server.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <thread>

namespace asio = boost::asio;
namespace http = quorvel::core::util::http;
using quorvel::core::util::Expected;
using quorvel::core::util::SecretString;
using quorvel::test::FakeWebServer;
using quorvel::test::RecordedRequest;
using quorvel::test::Reply;
using namespace std::chrono_literals;

namespace {

// What a caller sees of one request: the head, then the body as text.
struct Outcome {
  std::optional<http::Error> error;  // from send() or from reading the body
  // True once send() has given a response, so an error beside it came from reading the body.
  bool head = false;
  int status = 0;
  std::string status_text;
  std::vector<http::ResponseHeader> headers;
  std::string body;
};

// Client and request are taken by value because the coroutine outlives the call that makes it, and
// callers pass temporaries. The head is copied before the body is read, so a body failure still
// leaves the status and headers in the outcome.
asio::awaitable<Outcome> fetch_text(http::Client client, http::Request request) {
  Outcome o;
  Expected<http::Response, http::Error> r = co_await client.send(std::move(request));
  if (!r) {
    o.error = r.error();
    co_return o;
  }
  o.head = true;
  o.status = r->status();
  o.status_text = r->status_text();
  o.headers = r->headers();
  Expected<std::string, http::Error> text = co_await r->text();
  if (text)
    o.body = *text;
  else
    o.error = text.error();
  co_return o;
}

// Joins both failure points in one result: an error from send() or from decoding the body comes
// back the same way.
asio::awaitable<Expected<nlohmann::json, http::Error>> fetch_json(http::Client client, http::Request request) {
  Expected<http::Response, http::Error> r = co_await client.send(std::move(request));
  if (!r) co_return quorvel::core::util::unexpected(r.error());
  Expected<nlohmann::json, http::Error> v = co_await r->json();
  co_return v;
}

// The body read piece by piece; then one read more past its end.
struct Pieces {
  std::optional<http::Error> error;  // from send() or from a piece
  std::vector<std::string> pieces;
  bool end_again = false;  // the read after the end gave the end once more
};

// Reads until an empty piece, which marks the end of the body. On an error the pieces read so far
// stay in the result, so a test can check what arrived before the failure.
asio::awaitable<Pieces> read_pieces(http::Client client, http::Request request) {
  Pieces p;
  auto send = client.send(std::move(request));
  Expected<http::Response, http::Error> r = co_await std::move(send);
  if (!r) {
    p.error = r.error();
    co_return p;
  }
  for (;;) {
    auto read = r->read_piece();
    Expected<std::string, http::Error> piece = co_await std::move(read);
    if (!piece) {
      p.error = piece.error();
      co_return p;
    }
    if (piece->empty()) break;
    p.pieces.push_back(std::move(*piece));
  }
  // Reading past the end must give the end again, neither an error nor a wait for more data.
  auto read = r->read_piece();
  Expected<std::string, http::Error> again = co_await std::move(read);
  p.end_again = again && again->empty();
  co_return p;
}

// Reads the head, then drops the response without reading its body.
asio::awaitable<int> head_only(http::Client client, http::Request request) {
  Expected<http::Response, http::Error> r = co_await client.send(std::move(request));
  // The response is destroyed as the coroutine ends, with its body unread. A failed send gives -1,
  // which no HTTP status can equal.
  co_return r ? r->status() : -1;
}

// Runs the client's coroutines on an io_context in a thread of its own, while the test body waits
// for their results. Each test gets a fresh context and a fresh fake server, so request and
// connection counts start at zero.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy in the environment must not take the loopback requests.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // run() does not return while idle, because work_ holds the context open between requests.
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() ends run() even when a request is still pending, as after a failed assertion. The join
  // must come before the members are destroyed: destroying a joinable std::thread ends the
  // process.
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  http::Client client(http::ClientOptions o = {}) { return http::Client(io_.get_executor(), std::move(o)); }

  // Runs a coroutine on the io thread and blocks the test thread until it is done. Calling it from
  // the io thread would block the thread that has to finish the work. An exception thrown in the
  // coroutine comes out of f.get().
  template <class T>
  T sync(asio::awaitable<T> a) {
    std::future<T> f = asio::co_spawn(io_, std::move(a), asio::use_future);
    // A hung request has no value to return and may still be using objects of the test, so the
    // process is aborted instead of going on.
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "request did not finish";
      std::abort();
    }
    return f.get();
  }

  Outcome get(const http::Client& c, const std::string& url) {
    return sync(fetch_text(c, http::Request(http::Method::get, url)));
  }

  asio::io_context io_;
  // Must be declared after io_, whose executor it takes while the members are initialized.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  FakeWebServer fake_;
};

TEST_F(HttpClient, BearerArrivesAndNeverReachesTheLog) {
  // The capture is set up before the first request, so it sees the log lines of both.
  quorvel::test::LogCapture cap({"quorvel_core::util::http"});
  const std::string token = "ghp_SECRET_token_4711";
  fake_.on("GET", "/user", Reply::json(200, R"({"login":"a"})"));
  fake_.on("GET", "/broken", Reply::close_without_answer());
  http::Request req(http::Method::get, fake_.url("/user"));
  req.bearer(SecretString(token));
  Outcome ok = sync(fetch_text(client(), req));
  ASSERT_FALSE(ok.error) << ok.error->display();
  EXPECT_EQ(ok.status, 200);
  // fetch_text() was given a copy, so the same request can be sent again with another URL and its
  // token still in place.
  req.url = fake_.url("/broken");
  Outcome failed = sync(fetch_text(client(), req));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind, http::Error::Kind::send);

  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Comparing the list of values also shows that the header was sent once.
  EXPECT_EQ(reqs[0].header_values("Authorization"), std::vector<std::string>{"Bearer " + token});
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + token);
  // The client did log both requests, and neither line holds the token.
  EXPECT_FALSE(cap.matching({"/user"}).empty());
  EXPECT_FALSE(cap.matching({"/broken"}).empty());
  // A search for a middle part of the token also finds a line that shows the token cut short.
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  EXPECT_EQ(failed.error->display().find("SECRET"), std::string::npos);
}

TEST_F(HttpClient, FormFieldsArriveInTheGivenOrder) {
  fake_.on("POST", "/token", Reply::json(200, "{}"));
  http::Request req(http::Method::post, fake_.url("/token"));
  // The values hold characters that mean something in a form body. A blank becomes "+", and "/",
  // "&" and "=" become %2F, %26 and %3D, so "id&x" arrives as "id%26x" and does not start a new
  // field.
  req.form({{"refresh_token", "1//r t"}, {"client_id", "id&x"}, {"client_secret", "s=1"}, {"grant_type", "refresh_token"}});
  Outcome o = sync(fetch_text(client(), req));
  ASSERT_FALSE(o.error);
  auto r = fake_.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "refresh_token=1%2F%2Fr+t&client_id=id%26x&client_secret=s%3D1&grant_type=refresh_token");
  EXPECT_EQ(r.header_values("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
}

TEST_F(HttpClient, RepeatedHeadersAllArriveAndDefaultsFillOnlyGaps) {
  fake_.on("GET", "/a", Reply::text(200, "ok"));
  http::Request two(http::Method::get, fake_.url("/a"));
  two.header("Accept", "application/json").header("Accept", "text/plain");
  http::ClientOptions fetch_like;
  fetch_like.default_headers = {{"Accept", "*/*", false}};
  // The four requests run one after another, so their place in requests() is known: own headers,
  // default header, nothing set, User-Agent set.
  ASSERT_FALSE(sync(fetch_text(client(fetch_like), two)).error);
  ASSERT_FALSE(sync(fetch_text(client(fetch_like), http::Request(http::Method::get, fake_.url("/a")))).error);
  ASSERT_FALSE(sync(fetch_text(client(), http::Request(http::Method::get, fake_.url("/a")))).error);
  http::ClientOptions github;
  github.user_agent = "quorvel";
  ASSERT_FALSE(sync(fetch_text(client(github), http::Request(http::Method::get, fake_.url("/a")))).error);

  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header_values("Accept"), (std::vector<std::string>{"application/json", "text/plain"}));
  EXPECT_EQ(reqs[1].header_values("Accept"), std::vector<std::string>{"*/*"});
  // Nothing the caller did not ask for: no Accept, User-Agent, compression or Expect.
  for (const char* absent : {"Accept", "User-Agent", "Accept-Encoding", "Expect", "Content-Type"})
    EXPECT_FALSE(reqs[2].header(absent)) << absent;
  EXPECT_EQ(reqs[3].header_values("User-Agent"), std::vector<std::string>{"quorvel"});
}

TEST_F(HttpClient, RedirectLimitStopsAnElevenHopChain) {
  // The chain starts at /ten/0 and ends at /ten/10, so ten redirects make eleven requests.
  fake_.redirect_chain("/ten", 10, Reply::text(200, "end"));
  fake_.redirect_chain("/eleven", 11, Reply::text(200, "end"));
  Outcome ten = get(client(), fake_.url("/ten/0"));
  ASSERT_FALSE(ten.error) << ten.error->display();
  EXPECT_EQ(ten.body, "end");
  EXPECT_EQ(fake_.request_count(), 11u);

  Outcome eleven = get(client(), fake_.url("/eleven/0"));
  ASSERT_TRUE(eleven.error);
  EXPECT_EQ(eleven.error->kind, http::Error::Kind::redirect);
  // The error names the address that was not followed. /eleven/0 to /eleven/10 are requested, and
  // the redirect in the last answer would be the eleventh.
  EXPECT_EQ(eleven.error->display(), "error following redirect for url (" + fake_.url("/eleven/11") + ")");
  EXPECT_EQ(fake_.request_count(), 22u);  // /eleven/11 itself is never requested

  http::ClientOptions none;
  none.follow_redirects = false;
  // With following turned off, the redirect is an ordinary answer with its own status, not an
  // error.
  Outcome raw = get(client(none), fake_.url("/ten/0"));
  ASSERT_FALSE(raw.error);
  EXPECT_EQ(raw.status, 302);
}

TEST_F(HttpClient, UnusableUrlsAndHeadersAreRefusedBeforeAnyConnection) {
  struct Case {
    std::string url;
    std::string header_name, header_value;
  };
  const std::string ok = fake_.url("/x");
  // The first cases have a bad URL and no header; the later ones use a good URL with a bad header.
  // Line breaks in a name or value would end the header line and start another. The NUL case needs
  // its length given, since a plain literal would stop at "a".
  const Case cases[] = {
      {"file:///etc/passwd", "", ""},
      {"gopher://127.0.0.1:" + std::to_string(fake_.port()) + "/", "", ""},
      {"ftp://127.0.0.1/", "", ""},
      {"not a url", "", ""},
      {"http://", "", ""},
      {"127.0.0.1/x", "", ""},
      {ok, "X-Test", "a\r\nX-Injected: 1"},
      {ok, "X-Test", "a\nb"},
      {ok, "X-Test", std::string("a\0b", 3)},
      {ok, "Bad Name", "v"},
      {ok, "X-Test:\r\nY", "v"},
  };
  for (const auto& c : cases) {
    http::Request req(http::Method::get, c.url);
    if (!c.header_name.empty()) req.header(c.header_name, c.header_value);
    Outcome o = sync(fetch_text(client(), req));
    ASSERT_TRUE(o.error) << c.url;
    EXPECT_EQ(o.error->kind, http::Error::Kind::builder) << c.url;
    EXPECT_EQ(o.error->display(), "builder error");
  }
  // The content type of a multipart part is written into the body's part head, so a line break
  // there is refused as well.
  http::Request bad_part(http::Method::post, ok);
  bad_part.part({"file", "text/plain\r\nX-Injected: 1", "data", std::nullopt});
  EXPECT_EQ(sync(fetch_text(client(), bad_part)).error->kind, http::Error::Kind::builder);
  // Counts over the whole test: even the cases with a good URL opened no connection to the fake.
  EXPECT_EQ(fake_.connections_accepted(), 0u);
}

TEST_F(HttpClient, RedirectToAnotherSchemeIsNotFollowed) {
  fake_.on("GET", "/to-file", Reply::redirect(302, "file:///etc/passwd"));
  Outcome o = get(client(), fake_.url("/to-file"));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, http::Error::Kind::redirect);
  // The one request is the redirect itself; the file URL ends the transfer with an error and no
  // body.
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(HttpClient, SilentServerRunsIntoTheTimeOut) {
  fake_.on("GET", "/silent", Reply::never_answer());
  http::ClientOptions o;
  // Set far below the 20 s that sync() waits, so the client's own limit ends the request first.
  o.total_timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  Outcome out = get(client(o), fake_.url("/silent"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.error);
  // No head came, so the time-out is reported as a failed send, with the URL.
  EXPECT_EQ(out.error->display(), "error sending request for url (" + fake_.url("/silent") + ")");
  // The lower bound shows that the client did wait, with 100 ms of slack for timing; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(HttpClient, BodyFailuresAfterTheHeadAreBodyErrors) {
  const std::string body(5000, 'x');
  fake_.on("GET", "/cut", Reply::close_mid_body(body, 100));
  fake_.on("GET", "/stall", Reply::stall_mid_body(body, 100));
  fake_.on("GET", "/big", Reply::text(200, body));
  http::ClientOptions o;
  o.total_timeout = 1s;
  o.max_body_bytes = 4999;
  // Three ways to fail after a good head: the connection closes after 100 of 5000 bytes, the
  // server stalls there until the 1 s limit, or the body is one byte over the cap of 4999. The
  // caller still sees status 200 and gets the same kind of error for each.
  for (const char* path : {"/cut", "/stall", "/big"}) {
    Outcome out = get(client(o), fake_.url(path));
    EXPECT_TRUE(out.head) << path;
    EXPECT_EQ(out.status, 200) << path;
    ASSERT_TRUE(out.error) << path;
    EXPECT_EQ(out.error->kind, http::Error::Kind::body) << path;
    EXPECT_EQ(out.error->display(), "request or response body error");
  }
  // The cap is the caller's: a request may raise it, and a body at the cap is whole.
  http::Request exact(http::Method::get, fake_.url("/big"));
  // The request's own limit takes the place of the 4999 from the options, and 5000 bytes at a
  // limit of 5000 pass.
  exact.body_limit(5000);
  Outcome whole = sync(fetch_text(client(o), exact));
  ASSERT_FALSE(whole.error);
  EXPECT_EQ(whole.body.size(), 5000u);
}

// libcurl caps a response head (300 KB here); the client reports it as no answer.
TEST_F(HttpClient, OversizedHeadIsRefused) {
  Reply flood = Reply::text(200, "x");
  // 1100 fields of more than 1000 bytes each make a head of over 1.1 MB, well past the cap.
  for (int i = 0; i < 1100; ++i) flood.with_header("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
  fake_.on("GET", "/flood", flood);
  Outcome o = get(client(), fake_.url("/flood"));
  ASSERT_TRUE(o.error);
  // The head was not accepted, so there is no response, and the error is of the send kind and not
  // the body kind.
  EXPECT_FALSE(o.head);
  EXPECT_EQ(o.error->kind, http::Error::Kind::send);
}

TEST_F(HttpClient, CancelledRequestClosesItsConnection) {
  fake_.on("GET", "/hang", Reply::never_answer());
  asio::cancellation_signal signal;
  // Binding the slot to the completion token lets the signal reach the coroutine wherever it is
  // suspended.
  std::future<Outcome> f = asio::co_spawn(io_, fetch_text(client(), http::Request(http::Method::get, fake_.url("/hang"))),
                                          asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Cancelling earlier could stop the request before it has a connection, and the test would then
  // show nothing about closing one.
  ASSERT_TRUE(fake_.wait_for_requests(1, 5s));
  EXPECT_EQ(fake_.connections_closed(), 0u);
  // The signal is emitted on the io thread because cancellation signals are not thread-safe and
  // the coroutine runs there. The test waits for the future below, so the captured signal outlives
  // the handler.
  asio::post(io_, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // Cancellation ends the coroutine with an exception, not with an http::Error in the outcome.
  EXPECT_THROW(f.get(), boost::system::system_error);
  EXPECT_TRUE(fake_.wait_for_closed(1, 5s));
}

TEST_F(HttpClient, DroppingAnUnreadBodyClosesItsConnection) {
  fake_.on("GET", "/stall", Reply::stall_mid_body(std::string(1000, 'x'), 10));
  // The head arrives, then 10 of 1000 bytes. head_only() drops the response there, and the server
  // must see the connection close, since the rest of the body is still due on it.
  EXPECT_EQ(sync(head_only(client(), http::Request(http::Method::get, fake_.url("/stall")))), 200);
  EXPECT_TRUE(fake_.wait_for_closed(1, 5s));
}

TEST_F(HttpClient, ConnectionsArePooledBetweenRequests) {
  fake_.on("GET", "/a", Reply::text(200, "ok"));
  // One client serves the three requests, and fetch_text() gets a copy of it each time. A single
  // accepted connection shows that copies share the pool.
  http::Client c = client();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(get(c, fake_.url("/a")).error);
  EXPECT_EQ(fake_.connections_accepted(), 1u);
}

TEST_F(HttpClient, EucKrBodyDecodesToKorean) {
  const std::string korean = "안녕하세요, 세계! 한국어 본문입니다.";
  Reply page = Reply::encoded(200, korean, "EUC-KR", "text/html");
  // Guards the test itself: if the page were still UTF-8, the comparison below would pass without
  // any decoding.
  ASSERT_NE(page.body, korean);
  fake_.on("GET", "/page", page);
  Outcome o = get(client(), fake_.url("/page"));
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.body, korean);
}

TEST_F(HttpClient, StatusTextsOfTheAnswer) {
  fake_.on("GET", "/missing", Reply::text(404, "nope"));
  fake_.on("GET", "/odd", Reply::text(599, "odd"));
  // An error status is still an answer: the 404 comes back with its body. status_text holds the
  // number and the phrase, with a fixed text where the number has no standard phrase.
  Outcome missing = get(client(), fake_.url("/missing"));
  Outcome odd = get(client(), fake_.url("/odd"));
  EXPECT_EQ("HTTP " + missing.status_text, "HTTP 404 Not Found");
  EXPECT_EQ(missing.body, "nope");
  EXPECT_EQ(odd.status_text, "599 <unknown status code>");
}

TEST_F(HttpClient, HttpsWorksWithTheTestCaAndFailsWithout) {
  FakeWebServer tls(FakeWebServer::Tls::on);
  tls.on("GET", "/secure", Reply::text(200, "secret page"));
  http::ClientOptions trusted;
  // The test server's certificate is accepted through this CA file, which is set for this client
  // alone.
  trusted.ca_file = tls.ca_file();
  Outcome ok = get(client(trusted), tls.url("/secure"));
  ASSERT_FALSE(ok.error) << ok.error->display() << " " << ok.error->detail;
  EXPECT_EQ(ok.body, "secret page");

  // A new client without the CA file fails before its request is sent, so the server's count stays
  // at one.
  Outcome untrusted = get(client(), tls.url("/secure"));
  ASSERT_TRUE(untrusted.error);
  EXPECT_EQ(untrusted.error->display(), "error sending request for url (" + tls.url("/secure") + ")");
  // The one request is from the client that had the CA file.
  EXPECT_EQ(tls.request_count(), 1u);
}

TEST_F(HttpClient, CredentialsStayWithTheirHostOnRedirects) {
  FakeWebServer other;
  other.on("GET", "/landing", Reply::text(200, "there"));
  fake_.on("GET", "/away", Reply::redirect(302, other.url("/landing")));
  fake_.on("GET", "/here", Reply::redirect(301, "/landing"));
  fake_.on("GET", "/landing", Reply::text(200, "here"));
  for (const char* path : {"/away", "/here"}) {
    http::Request req(http::Method::get, fake_.url(path));
    // Covers the three ways a credential gets on a request: the bearer token, a header marked as
    // sensitive, and a plain Cookie header. X-Trace is the control that must survive the redirect.
    req.bearer(SecretString(std::string("tok"))).sensitive_header("X-Api-Key", SecretString(std::string("k")));
    req.header("Cookie", "c=1").header("X-Trace", "7");
    ASSERT_FALSE(sync(fetch_text(client(), req)).error) << path;
  }
  RecordedRequest there = other.requests().at(0);
  EXPECT_EQ(there.header("X-Trace"), "7");
  for (const char* dropped : {"Authorization", "X-Api-Key", "Cookie"}) EXPECT_FALSE(there.header(dropped)) << dropped;
  // The first server saw /away, /here and then /landing, so index 2 is the hop that stayed on the
  // same server and kept its credentials.
  RecordedRequest here = fake_.requests().at(2);
  EXPECT_EQ(here.path(), "/landing");
  EXPECT_EQ(here.header("Authorization"), "Bearer tok");
  EXPECT_EQ(here.header("X-Api-Key"), "k");
}

TEST_F(HttpClient, ABodyNeverFollowsARedirectToAnotherOrigin) {
  FakeWebServer other;
  other.on("*", "/landing", Reply::text(200, "there"));
  fake_.on("*", "/same", Reply::redirect(307, "/landing"));
  fake_.on("*", "/landing", Reply::text(200, "here"));
  struct Case {
    int status;
    http::Method method;
    bool form;  // a form body (else JSON)
    bool fails;
    const char* want_method;  // at the other host, when followed
  };
  // A 307 or 308 keeps method and body, and a 302 or 301 does so for methods other than POST, so
  // these would carry the body to the other server and fail. A POST with 302 and a PUT with 303
  // become a GET without a body and go through.
  const Case cases[] = {
      {307, http::Method::post, true, true, nullptr},
      {308, http::Method::post, true, true, nullptr},
      {308, http::Method::put, false, true, nullptr},
      {302, http::Method::patch, false, true, nullptr},
      {301, http::Method::delete_, false, true, nullptr},
      // Turned into a body-less GET: nothing of the form goes along.
      {302, http::Method::post, true, false, "GET"},
      {303, http::Method::put, false, false, "GET"},
  };
  for (const auto& c : cases) {
    const std::string path = "/away-" + std::to_string(c.status);
    fake_.on("*", path, Reply::redirect(c.status, other.url("/landing")));
    http::Request req(c.method, fake_.url(path));
    if (c.form)
      req.form({{"refresh_token", "1//secret"}, {"client_secret", "s3cret"}});
    else
      req.json(nlohmann::json{{"k", "secret"}});
    req.bearer(SecretString(std::string("tok")));
    // The count before the request is also the index of the next one the other server will record.
    const std::size_t before = other.request_count();
    Outcome o = sync(fetch_text(client(), req));
    SCOPED_TRACE(path + " " + std::string(http::method_name(c.method)));
    if (c.fails) {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->kind, http::Error::Kind::redirect);
      // The error names the address that sent the redirect, unlike the hop limit, where it names
      // the target.
      EXPECT_EQ(o.error->display(), "error following redirect for url (" + fake_.url(path) + ")");
      EXPECT_EQ(other.request_count(), before);
      continue;
    }
    ASSERT_FALSE(o.error) << o.error->display();
    RecordedRequest there = other.requests().at(before);
    EXPECT_EQ(there.method, c.want_method);
    EXPECT_EQ(there.body, "");
    // The hop is followed as a GET, but the token still stays behind.
    EXPECT_FALSE(there.header("Authorization"));
  }
  // Within the origin a 307 keeps its body, and a body-less request may leave it.
  http::Request same(http::Method::post, fake_.url("/same"));
  same.form({{"a", "1"}});
  ASSERT_FALSE(sync(fetch_text(client(), same)).error);
  EXPECT_EQ(fake_.requests().back().body, "a=1");
  // A GET has no body to give away, so even a 307 to the other server is followed.
  fake_.on("GET", "/get-away", Reply::redirect(307, other.url("/landing")));
  Outcome get_away = get(client(), fake_.url("/get-away"));
  ASSERT_FALSE(get_away.error);
  EXPECT_EQ(get_away.body, "there");
}

TEST_F(HttpClient, RedirectsRewriteTheMethodAsBrowsersDo) {
  fake_.on("*", "/see-other", Reply::redirect(303, "/end"));
  fake_.on("*", "/found", Reply::redirect(302, "/end"));
  fake_.on("*", "/temporary", Reply::redirect(307, "/end"));
  fake_.on("*", "/end", Reply::text(200, "end"));
  struct Case {
    http::Method method;
    const char* path;
    const char* want_method;
    bool keeps_body;
  };
  // A 303 turns these methods into GET, a 302 does so for POST but not for PUT, and a 307 keeps
  // the method. The body goes along exactly when the method is kept.
  const Case cases[] = {
      {http::Method::post, "/see-other", "GET", false},
      {http::Method::delete_, "/see-other", "GET", false},
      {http::Method::post, "/found", "GET", false},
      {http::Method::put, "/found", "PUT", true},
      {http::Method::post, "/temporary", "POST", true},
      {http::Method::patch, "/temporary", "PATCH", true},
  };
  for (const auto& c : cases) {
    http::Request req(c.method, fake_.url(c.path));
    req.json(nlohmann::json{{"k", 1}});
    size_t before = fake_.request_count();
    ASSERT_FALSE(sync(fetch_text(client(), req)).error) << c.path;
    // Each case makes two requests: the redirect at index before and its target at before + 1.
    RecordedRequest end = fake_.requests().at(before + 1);
    EXPECT_EQ(end.path(), "/end");
    EXPECT_EQ(end.method, c.want_method) << c.path;
    EXPECT_EQ(end.body, c.keeps_body ? R"({"k":1})" : "") << c.path;
    // A Content-Type without a body would describe nothing, so it must go when the body goes.
    EXPECT_EQ(end.header("Content-Type").has_value(), c.keeps_body) << c.path;
  }
}

TEST_F(HttpClient, MethodsAndBodiesAsGiven) {
  fake_.on("*", "/m", Reply::text(200, "ok"));
  struct Case {
    http::Method method;
    std::optional<std::string> json;
    const char* want_method;
    std::string want_body;
    std::optional<std::string> want_length;
  };
  // A missing body differs from the JSON text "null", which is sent as four bytes even on a GET.
  // Without a body, POST announces a length of 0, while GET and DELETE send no Content-Length.
  // Lengths count bytes, not characters: {"s":"é"} has nine characters and ten bytes in UTF-8.
  const Case cases[] = {
      {http::Method::get, std::nullopt, "GET", "", std::nullopt},
      {http::Method::get, "null", "GET", "null", "4"},
      {http::Method::delete_, std::nullopt, "DELETE", "", std::nullopt},
      {http::Method::delete_, R"({"a":1})", "DELETE", R"({"a":1})", "7"},
      {http::Method::post, std::nullopt, "POST", "", "0"},
      {http::Method::put, R"([1,2])", "PUT", "[1,2]", "5"},
      {http::Method::patch, R"({"s":"é"})", "PATCH", R"({"s":"é"})", "10"},
  };
  for (const auto& c : cases) {
    http::Request req(c.method, fake_.url("/m"));
    if (c.json) req.json_text(*c.json);
    ASSERT_FALSE(sync(fetch_text(client(), req)).error) << c.want_method;
    RecordedRequest r = fake_.requests().back();
    EXPECT_EQ(r.method, c.want_method);
    EXPECT_EQ(r.body, c.want_body) << c.want_method;
    EXPECT_EQ(r.header("Content-Length"), c.want_length) << c.want_method;
    EXPECT_EQ(r.header_values("Content-Type"),
              c.json ? std::vector<std::string>{"application/json"} : std::vector<std::string>{})
        << c.want_method;
  }
  // A caller's own Content-Type is the only one.
  http::Request merge(http::Method::patch, fake_.url("/m"));
  // The header is set before the body, and json() must not add application/json to it or replace
  // it.
  merge.header("Content-Type", "application/merge-patch+json").json(nlohmann::json::object());
  ASSERT_FALSE(sync(fetch_text(client(), merge)).error);
  EXPECT_EQ(fake_.requests().back().header_values("Content-Type"),
            std::vector<std::string>{"application/merge-patch+json"});
}

TEST_F(HttpClient, PathIsSentAsGiven) {
  // The dots stay in the registered path because the client must not resolve "..", written plainly
  // or as %2E%2E.
  fake_.on("GET", "/a/%2E%2E/b/../c", Reply::text(200, "ok"));
  Outcome o = get(client(), fake_.url("/a/%2E%2E/b/../c?q=%2F%20x&r=1"));
  ASSERT_FALSE(o.error);
  // The target is compared whole, so the query's escapes must also arrive unchanged, neither
  // decoded nor escaped twice.
  EXPECT_EQ(fake_.requests().at(0).target, "/a/%2E%2E/b/../c?q=%2F%20x&r=1");
}

TEST_F(HttpClient, MultipartPartsArriveNamedAndTyped) {
  fake_.on("POST", "/upload", Reply::json(200, R"({"id":"f1"})"));
  http::Request req(http::Method::post, fake_.url("/upload"));
  req.bearer(SecretString(std::string("t")));
  req.part({"metadata", "application/json; charset=UTF-8", R"({"name":"a.txt"})", std::nullopt});
  req.part({"file", "text/plain", "파일 내용", std::nullopt});
  ASSERT_FALSE(sync(fetch_text(client(), req)).error);
  RecordedRequest r = fake_.requests().at(0);
  std::string ct = r.header("Content-Type").value_or("");
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  // The boundary is made by the client, so it is taken from the header. The first "=" is the one
  // after "boundary".
  std::string boundary = ct.substr(ct.find('=') + 1);
  const std::string& b = r.body;
  // The search text runs from the part's head through its content, so an added filename or extra
  // header line would make it fail. The same holds for the second part, whose Korean text must
  // arrive as UTF-8.
  size_t meta = b.find("Content-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{\"name\":\"a.txt\"}\r\n");
  size_t file = b.find("Content-Disposition: form-data; name=\"file\"\r\nContent-Type: text/plain\r\n\r\n파일 내용\r\n");
  ASSERT_NE(meta, std::string::npos) << b;
  ASSERT_NE(file, std::string::npos) << b;
  EXPECT_LT(meta, file);
  // Two dashes after the boundary close the multipart body; without them a server would expect a
  // further part.
  EXPECT_NE(b.find("--" + boundary + "--"), std::string::npos);
}

TEST_F(HttpClient, JsonBodiesParseOrFailWithTheDecodeError) {
  fake_.on("GET", "/json", Reply::json(200, R"({"b":1,"a":[true,null]})"));
  fake_.on("GET", "/html", Reply::text(200, "<html></html>", "application/json"));
  fake_.on("GET", "/empty", Reply::text(204, ""));
  // 100000 open brackets must give an ordinary decode error and not exhaust the stack.
  fake_.on("GET", "/deep", Reply::json(200, std::string(100000, '[')));
  auto v = sync(fetch_json(client(), http::Request(http::Method::get, fake_.url("/json"))));
  ASSERT_TRUE(v);
  // The keys come out sorted because nlohmann::json keeps objects in a std::map, so "a" is written
  // before "b".
  EXPECT_EQ(v->dump(), R"({"a":[true,null],"b":1})");
  // The HTML body is announced as JSON, and the 204 answer has no body; both must end as a decode
  // error, not as a value.
  for (const char* path : {"/html", "/empty", "/deep"}) {
    auto bad = sync(fetch_json(client(), http::Request(http::Method::get, fake_.url(path))));
    ASSERT_FALSE(bad) << path;
    EXPECT_EQ(bad.error().display(), "error decoding response body") << path;
  }
}

TEST_F(HttpClient, ManyRequestsAtOnceOverOneClient) {
  fake_.on("GET", "/slow", Reply::text(200, "done").after(100ms));
  // The client is shared by copies, and one io thread drives the 20 coroutines, so they overlap
  // through waiting and not through threads.
  http::Client c = client();
  std::vector<std::future<Outcome>> fs;
  for (int i = 0; i < 20; ++i)
    fs.push_back(asio::co_spawn(io_, fetch_text(c, http::Request(http::Method::get, fake_.url("/slow"))), asio::use_future));
  // The wait is bounded for each future, so a stuck request fails the test instead of hanging it.
  for (auto& f : fs) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    Outcome o = f.get();
    ASSERT_FALSE(o.error);
    EXPECT_EQ(o.body, "done");
  }
  // They ran side by side: each held its own connection through the server's delay.
  EXPECT_EQ(fake_.connections_accepted(), 20u);
}

TEST_F(HttpClient, ProxyComesFromTheEnvironment) {
  FakeWebServer proxy;
  // A plain HTTP request through a proxy carries the full URL as its target, so the reply is
  // registered under the whole URL and not under a path.
  proxy.on("GET", fake_.url("/via"), Reply::text(200, "proxied"));
  setenv("http_proxy", proxy.base_url().c_str(), 1);
  // SetUp() exempted the loopback addresses from proxies. Both spellings must go, or the request
  // would pass the proxy by.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  Outcome o = get(client(), fake_.url("/via"));
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // proxy set for later tests in this process.
  unsetenv("http_proxy");
  ASSERT_FALSE(o.error) << o.error->display();
  EXPECT_EQ(o.body, "proxied");
  EXPECT_EQ(proxy.requests().at(0).target, fake_.url("/via"));
  // The request was answered by the proxy alone and did not reach the server named in the URL.
  EXPECT_EQ(fake_.request_count(), 0u);
}

// Pieces come as they arrive and add up to the body; what came before a failure is
// handed over before it; a receive limit ends the body early, a cap fails it.
TEST_F(HttpClient, ABodyReadPieceByPieceAddsUpAndEndsAsTheWholeReadWould) {
  // Each line holds its own offset, so a lost, repeated or swapped piece changes the joined text.
  std::string large;
  while (large.size() < 300000) large += "piece " + std::to_string(large.size()) + "\n";
  const std::string small(5000, 'x');
  fake_.on("GET", "/large", Reply::text(200, large, "application/octet-stream"));
  fake_.on("GET", "/cut", Reply::close_mid_body(small, 100));
  fake_.on("GET", "/small", Reply::text(200, small));
  fake_.on("GET", "/empty", Reply::text(200, ""));
  struct Case {
    const char* path;
    std::optional<std::size_t> receive_limit, cap;
    std::string body;  // what the pieces add up to
    bool fails;        // with the body error, after the pieces
  };
  // The receive limit of 1000 ends the body early and counts as success. The cap of 4999 fails the
  // 5000-byte body with no piece handed over, while the cut connection first gives its 100 bytes
  // and then the error.
  const Case cases[] = {
      {"/large", {}, {}, large, false},
      {"/cut", {}, {}, small.substr(0, 100), true},
      {"/small", 1000, {}, small.substr(0, 1000), false},
      {"/small", {}, 4999, "", true},
      {"/empty", {}, {}, "", false},
  };
  for (const auto& c : cases) {
    http::Request req(http::Method::get, fake_.url(c.path));
    req.receive_limit = c.receive_limit;
    if (c.cap) req.body_limit(*c.cap);
    Pieces got = sync(read_pieces(client(), req));
    // How the body is split depends on the network, so the pieces are compared joined.
    std::string joined;
    for (const auto& p : got.pieces) joined += p;
    EXPECT_EQ(joined, c.body) << c.path;
    if (c.fails) {
      ASSERT_TRUE(got.error) << c.path;
      EXPECT_EQ(got.error->kind, http::Error::Kind::body) << c.path;
    } else {
      EXPECT_FALSE(got.error) << c.path << ": " << got.error->detail;
      // Checked just for bodies that ended well, since read_pieces() stops at an error without
      // reading again.
      EXPECT_TRUE(got.end_again) << c.path;
    }
  }
  // 300 kB does not come in one piece: the reader sees it arrive.
  Pieces large_read = sync(read_pieces(client(), http::Request(http::Method::get, fake_.url("/large"))));
  EXPECT_GT(large_read.pieces.size(), 1u);
}

TEST_F(HttpClient, HttpsOnlyRefusesPlainHttpAndRedirectsToIt) {
  FakeWebServer tls(FakeWebServer::Tls::on);
  tls.on("GET", "/down", Reply::redirect(302, fake_.url("/landing")));
  tls.on("GET", "/across", Reply::redirect(302, "/landing"));
  tls.on("GET", "/landing", Reply::text(200, "secure landing"));
  fake_.on("GET", "/landing", Reply::text(200, "plain landing"));
  http::ClientOptions o;
  o.https_only = true;
  // Needed for the option to be what is tested: without the CA file, the TLS requests below would
  // fail for another reason.
  o.ca_file = tls.ca_file();

  Outcome plain = get(client(o), fake_.url("/landing"));
  ASSERT_TRUE(plain.error);
  // A plain URL given by the caller counts as an unusable request, so it is refused while the
  // request is built and opens no connection.
  EXPECT_EQ(plain.error->kind, http::Error::Kind::builder);
  EXPECT_EQ(fake_.connections_accepted(), 0u);

  Outcome down = get(client(o), tls.url("/down"));
  ASSERT_TRUE(down.error);
  EXPECT_EQ(down.error->kind, http::Error::Kind::redirect);
  // A redirect down to plain HTTP is refused at the hop, and the error names the HTTPS address
  // that sent it. The plain server still has no connection, so nothing was sent in the clear.
  EXPECT_EQ(down.error->display(), "error following redirect for url (" + tls.url("/down") + ")");
  EXPECT_EQ(fake_.connections_accepted(), 0u);

  // The option does not turn redirects off: a hop that stays on HTTPS is followed.
  Outcome across = get(client(o), tls.url("/across"));
  ASSERT_FALSE(across.error) << across.error->detail;
  EXPECT_EQ(across.body, "secure landing");

  // Without the option the same redirect is followed.
  o.https_only = false;
  Outcome followed = get(client(o), tls.url("/down"));
  ASSERT_FALSE(followed.error) << followed.error->detail;
  EXPECT_EQ(followed.body, "plain landing");
}

}  // namespace

/*
 * Runs the HTTP transport against servers on the loopback and checks what it sends, what it makes
 * of the answers and how its failures read. HttpPeer serves ordinary exchanges and records the
 * requests; HostileHttpServer writes raw bytes, for floods and for streams left open. A test makes
 * a transport on its runner's executor and runs one coroutine at a time on it, through either the
 * parsed or the text reader. Failures are mostly compared by their shown text, and by the bound
 * crossed where there is one. One test goes through the whole client to see what a crossed bound
 * does to its state.
 */
#include "mcp/transport/http.hpp"

#include "mcp/client/client.hpp"

#include "fixtures/hostile_http.hpp"
#include "fixtures/http_peer.hpp"
#include "support/async_run.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace asio = boost::asio;
namespace peer = quorvel::core::peer;
using namespace quorvel::core::mcp;
using nlohmann::json;
using quorvel::test::AsyncRunner;
using quorvel::test::HostileAnswer;
using quorvel::test::HostileHttpServer;
using quorvel::test::HttpPeer;
using quorvel::test::HttpPeerRequest;
using quorvel::test::HttpPeerResponse;
using transport::HttpOptions;
using transport::HttpTransport;
using transport::HttpTransportError;
using HttpResult = quorvel::core::util::Expected<types::JsonRpcResponse, HttpTransportError>;

namespace {

// Sends a request without params and gives back the parsed response. The transport is passed as a
// plain pointer, so it must outlive the coroutine; the tests keep it in a local while the runner
// works.
asio::awaitable<HttpResult> call(HttpTransport* t, int64_t id, std::string method) {
  auto req = types::JsonRpcRequest::make(id, std::move(method), std::nullopt);
  auto r = co_await t->send_request(std::move(req));
  co_return r;
}

// A notification has no answer to read, so success carries no value and says only that the server
// took the message.
asio::awaitable<quorvel::core::util::Expected<void, HttpTransportError>> notify(HttpTransport* t) {
  auto n = types::JsonRpcNotification::make("notifications/initialized", std::nullopt);
  auto r = co_await t->send_notification(std::move(n));
  co_return r;
}

// Repeats the request's id, without which the answer would not belong to the request. It throws on
// a body without an id, so it suits handlers that are sent requests alone.
HttpPeerResponse json_answer(const HttpPeerRequest& r, json result) {
  auto id = json::parse(r.body).at("id");
  return {200, {{"Content-Type", "application/json"}}, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump()};
}

// Throws on a refused URL, which ends the test at once with the reason. Tests that expect a
// refusal call create themselves.
HttpTransport make(AsyncRunner& rt, const std::string& url, HttpOptions o = {}) {
  auto t = HttpTransport::create(rt.executor(), url, o);
  if (!t) throw std::runtime_error(t.error().display());
  return std::move(*t);
}

std::string url_of(const HttpPeer& p, const std::string& path = "/mcp", const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(p.port()) + path;
}

}  // namespace

TEST(HttpTransport, UrlIsSplitIntoHostAndPathOrRefused) {
  AsyncRunner rt;
  for (const char* bad : {"127.0.0.1:80/mcp", "HTTP://127.0.0.1:80/mcp", "Https://x", "ftp://h/"}) {
    auto t = HttpTransport::create(rt.executor(), bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().display(), "잘못된 URL: http:// 또는 https:// 스킴이 필요합니다") << bad;
  }
  // A URL without a path gets "/", and a query stays with the path. The host keeps its port and
  // the brackets of an IPv6 address, and no default port is added when the URL has none.
  struct Case {
    const char *url, *host, *path;
  } cases[] = {{"http://127.0.0.1:80", "127.0.0.1:80", "/"},
               {"http://127.0.0.1:80/mcp?x=1", "127.0.0.1:80", "/mcp?x=1"},
               {"https://[::1]:8443/a/b", "[::1]:8443", "/a/b"},
               {"http://127.0.0.1/mcp", "127.0.0.1", "/mcp"}};
  for (const auto& c : cases) {
    auto t = make(rt, c.url);
    EXPECT_EQ(t.host_part(), c.host);
    EXPECT_EQ(t.path_part(), c.path);
  }
}

TEST(HttpTransport, PostsTheMessageWithItsHeadersAndKeepsTheSession) {
  int n = 0;
  HttpPeer peer([&n](const HttpPeerRequest& r) {
    auto res = json_answer(r, json{{"n", ++n}});
    // Just the first answer names a session. The second and third requests then show that it is
    // picked up, and that an answer without the header does not clear it.
    if (n == 1) res.headers.emplace_back("Mcp-Session-Id", "sess-1");
    return res;
  });
  AsyncRunner rt;
  auto t = make(rt, "http://127.0.0.1:" + std::to_string(peer.port()));
  auto a = rt.run(call(&t, 1, "initialize"));
  ASSERT_TRUE(a) << a.error().display();
  auto b = rt.run(call(&t, 2, "tools/list"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->result->at("n"), 2);
  auto c = rt.run(call(&t, 3, "tools/list"));  // the second answer had no session header
  ASSERT_TRUE(c);

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/");
  // The whole body is fixed, member order included; absent params are left out rather than sent as
  // null.
  EXPECT_EQ(reqs[0].body, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  std::vector<std::string> names;
  for (auto& [k, v] : reqs[0].headers) names.push_back(k);
  // The complete list in its order, which also shows that the first request sends no session
  // header under either name.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "Accept", "Content-Length"}));
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(reqs[0].header("Mcp-Session"), "");
  // The server gave the session as Mcp-Session-Id, and the transport sends it back under both
  // names.
  for (int i : {1, 2}) {
    EXPECT_EQ(reqs[i].header("Mcp-Session"), "sess-1");
    EXPECT_EQ(reqs[i].header("Mcp-Session-Id"), "sess-1");
  }
  // Shutting the transport down also forgets the session.
  t.shutdown();
  EXPECT_FALSE(t.session());
}

namespace {
// For text of several bytes a character, which std::string's count-and-char constructor cannot
// repeat.
std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
}  // namespace

// Each answer is served to a notification and then to a request. A notification goes by the
// status, so a 200 with an unreadable body is fine for it, while a request needs a response in the
// body. The 302 is taken as it stands: its body answers the request and its Location is ignored.
// In the 503 case x takes one byte and each 한 three, so 1 + 341 * 3 = 1024 bytes are kept and 59
// of the 400 characters are dropped.
TEST(HttpTransport, StatusesAndBodiesBecomeTheirErrors) {
  struct Case {
    HttpPeerResponse res;
    bool notification_ok;
    std::string request_error;  // empty: the request succeeds
    bool exact = false;         // the whole error, not its start
  } cases[] = {
      {{404, {}, "nope"}, false, "HTTP 에러 (status=404): nope"},
      {{500, {{"Content-Type", "text/html"}}, "<html><body>Internal</body></html>"},
       false,
       "HTTP 에러 (status=500): <html><body>Internal</body></html>"},
      {{202, {}, ""}, true, "응답 파싱 실패: "},
      {{200, {}, "not json"}, true, "응답 파싱 실패: "},
      {{302, {{"Location", "http://127.0.0.1:1/"}}, R"({"jsonrpc":"2.0","id":1,"result":{}})"}, true, ""},
      // Long bodies are cut to their first 1024 bytes, on a character.
      {{500, {}, std::string(100'000, 'b')}, false, "HTTP 에러 (status=500): " + std::string(1024, 'b') + "…(이하 생략)",
       true},
      {{503, {}, "x" + repeated("한", 400)}, false, "HTTP 에러 (status=503): x" + repeated("한", 341) + "…(이하 생략)",
       true},
      {{200, {}, std::string(100'000, 'c')}, true,
       "응답 파싱 실패: parse error at line 1, column 1: syntax error while parsing value - invalid literal: " +
           std::string(1024, 'c') + "…(이하 생략)", true},
  };
  for (const auto& c : cases) {
    HttpPeer peer([&c](const HttpPeerRequest&) { return c.res; });
    AsyncRunner rt;
    auto t = make(rt, url_of(peer));
    // The notification goes first on the same transport, so the request after it also shows that a
    // refused notification leaves the transport usable.
    auto nr = rt.run(notify(&t));
    EXPECT_EQ(nr.has_value(), c.notification_ok) << c.res.status;
    auto r = rt.run(call(&t, 1, "tools/list"));
    if (c.request_error.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.res.status;
      if (c.exact) {
        EXPECT_EQ(r.error().display(), c.request_error);
      } else {
        // rfind with position 0 can match only at the front, so this asks whether the text starts
        // with the expected one.
        EXPECT_EQ(r.error().display().rfind(c.request_error, 0), 0u) << r.error().display();
      }
      // A parse failure names the reader's message and ends with the whole (short) body.
      if (!c.exact && c.request_error.rfind("응답", 0) == 0) {
        // For the 202 the body is empty and this compares two empty strings. The other short case
        // must end with "not json".
        EXPECT_EQ(r.error().display().substr(r.error().display().size() - c.res.body.size()), c.res.body);
      }
    }
    // The notification and the request, one each. A followed redirect would have gone to port 1
    // and failed the 302 case as well.
    EXPECT_EQ(peer.requests().size(), 2u);  // no redirect followed
  }
}

TEST(HttpTransport, InvalidUtf8IsReplacedAndEventStreamsAreSearchedForTheAnswer) {
  HttpPeer peer([](const HttpPeerRequest& r) {
    auto m = json::parse(r.body).at("method");
    // The byte FF can occur nowhere in valid UTF-8. It has to become U+FFFD, the bytes EF BF BD
    // expected below, and not fail the parse.
    if (m == "bytes") return HttpPeerResponse{200, {}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"a\xff\"}"};
    auto id = json::parse(r.body).at("id");
    // The first event carries the right id but is a request from the server, so it is skipped. The
    // second ends its lines with CR LF and spreads its JSON over two data lines, which are joined
    // by a newline. The break falls between two members, where JSON allows white space.
    std::string body = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id.dump() +
                       ",\"method\":\"roots/list\"}\n\n" + "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\r\ndata: \"id\":" +
                       id.dump() + ",\"result\":{\"sse\":true}}\r\n\r\n";
    // Here the session comes under the shorter header name, which the transport accepts too.
    return HttpPeerResponse{200, {{"Content-Type", "text/event-stream"}, {"Mcp-Session", "s2"}}, body};
  });
  AsyncRunner rt;
  auto t = make(rt, url_of(peer));
  auto bytes = rt.run(call(&t, 1, "bytes"));
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(bytes->result->get<std::string>(), "a\xEF\xBF\xBD");
  auto sse = rt.run(call(&t, 7, "tools/list"));
  ASSERT_TRUE(sse) << sse.error().display();
  EXPECT_EQ(sse->result->at("sse"), true);
  EXPECT_EQ(t.session(), "s2");
}

// Both readers of an event stream fail alike when it holds no answer: an event past the
// cap as a bound crossed, a stream with no answer to the request's id as a parse failure
// that shows the body. A server request that carries the same id is no answer.
TEST(HttpTransport, EventStreamsWithoutTheAnswerFailBothReaders) {
  // With the cap of 64 set below, this event (52 bytes before its blank line) and `other` (42)
  // fit, while `big` (142) does not. The first two together are longer than 64 and still do not
  // trip the cap, so it counts for each event and not for the stream.
  const std::string request = "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"roots/list\"}\n\n";
  const std::string other = "data: {\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{}}\n\n";
  const std::string big = "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"" + std::string(100, 'x') + "\"}\n\n";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
    // Empty for a stream that simply lacks the answer: that is a parse failure and crosses no
    // bound.
    std::optional<peer::Bound> bound;
  } cases[] = {
      {"no event answers the id", request + other,
       "응답 파싱 실패: event stream held no response with id 7: " + request + other, std::nullopt},
      {"the answer past the event cap", other + big, "응답 파싱 실패: SSE 이벤트가 한도(64바이트)를 넘었습니다",
       peer::Bound::ServerMessageBytes},
  };
  AsyncRunner rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer([&c](const HttpPeerRequest&) {
      return HttpPeerResponse{200, {{"Content-Type", "text/event-stream"}}, c.body};
    });
    HttpOptions o;
    o.event_limit = 64;
    auto t = make(rt, url_of(peer), o);
    auto whole = rt.run(call(&t, 7, "tools/call"));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().display(), c.error);
    EXPECT_EQ(whole.error().bound, c.bound);
    // The transport is a parameter and not a capture, because parameters are copied into the
    // coroutine's frame while captures stay in the lambda object, here a temporary.
    auto text = rt.run([](HttpTransport* tp) -> asio::awaitable<quorvel::core::util::Expected<std::string, HttpTransportError>> {
      auto req = types::JsonRpcRequest::make(7, "tools/call", std::nullopt);
      auto r = co_await tp->send_request_text(std::move(req));
      co_return r;
    }(&t));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), c.error);
    EXPECT_EQ(text.error().bound, c.bound);
  }
}

TEST(HttpTransport, UnreachableAndSlowServersFailWithinTheLimit) {
  AsyncRunner rt;
  // Counts on nothing listening on port 1 of the loopback, so that the connect is refused at once.
  // The error names the host and port before the system's own words.
  auto refused = make(rt, "http://127.0.0.1:1/mcp");
  auto r = rt.run(call(&refused, 1, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "연결 실패: 127.0.0.1:1: Connection refused");

  // The delayed answer is a valid one, so only the time limit can make this exchange fail.
  HttpPeer slow([](const HttpPeerRequest& q) {
    auto res = json_answer(q, json::object());
    res.delay = std::chrono::milliseconds(3000);
    return res;
  });
  // The answer would come (and succeed) after 3 s; the limit ends the exchange first.
  auto t = make(rt, url_of(slow), HttpOptions{std::chrono::milliseconds(200)});
  auto s = rt.run(call(&t, 1, "x"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().display().find("timeout"), std::string::npos) << s.error().display();
}

// Three connections to one server, each differing from the good one in a single point: the good
// one has the right name and a known authority, the second has the wrong name, and the third lacks
// the authority.
TEST(HttpTransport, TlsVerifiesTheCertificateAndTheHostName) {
  HttpPeer peer([](const HttpPeerRequest& r) { return json_answer(r, json{{"tls", true}}); }, true);
  AsyncRunner rt;
  // Makes the test's own authority known to the transport. The same options serve the wrong-name
  // case, so that there the name alone is at fault.
  HttpOptions trusted;
  trusted.extra_ca_pem = HttpPeer::ca_pem();
  auto good = make(rt, url_of(peer, "/mcp", "https"), trusted);
  auto ok = rt.run(call(&good, 1, "x"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->result->at("tls"), true);

  // The certificate names 127.0.0.1 only.
  auto wrong_name = make(rt, "https://localhost:" + std::to_string(peer.port()) + "/mcp", trusted);
  auto bad = rt.run(call(&wrong_name, 1, "x"));
  ASSERT_FALSE(bad);
  // A failed TLS handshake is filed as a failure to connect, before any request has been sent.
  EXPECT_EQ(bad.error().kind, HttpTransportError::Kind::Connect);
  EXPECT_NE(bad.error().display().find("certificate verify failed"), std::string::npos) << bad.error().display();

  // Default options: the name is right again, but the authority that signed the certificate is
  // unknown.
  auto untrusted = make(rt, url_of(peer, "/mcp", "https"));
  auto bad2 = rt.run(call(&untrusted, 1, "x"));
  ASSERT_FALSE(bad2);
  EXPECT_NE(bad2.error().display().find("certificate verify failed"), std::string::npos) << bad2.error().display();
}

namespace {

// Ends with the blank line after the headers, so whatever a case appends is read as chunk framing:
// a size line, an extension or a trailer.
constexpr const char* kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

// How far one hostile answer may raise this process's peak. The caps themselves hold a
// few hundred KiB; the rest is the sanitizer's quarantine of buffers read and freed.
// Without the caps the flood (256 MiB) raised it by about as much as it sent.
constexpr long kPeakGrowthBoundKb = 48 * 1024;

}  // namespace

// Answers that never end a line, or pass the body or event cap: each request fails with
// the cap's text, well before the 30 s limit and before the flood is through, and this
// process holds a bounded part of what was sent.
TEST(HttpTransport, AnswersPastTheCapsFailWithTheCapAndHoldBoundedBytes) {
  // 128 KiB in one event, twice the event cap set below but far under the body cap of 1 MiB, so
  // the event cap is the one it meets.
  const std::string sse_event = "data: " + std::string(128 * 1024, 'e') + "\n\n";
  struct Case {
    const char* name;
    // The chunk size 40000 is hexadecimal, 262144 bytes. Four such chunks fill the body cap of 1
    // MiB and the next one passes it, whereas in the endless event a single one already passes the
    // event cap of 64 KiB, before the body cap comes into play.
    HostileAnswer answer;
    std::string error;
    peer::Bound bound;
  } cases[] = {
      {"endless header line",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Endless: ", true},
       "연결 실패: 응답 헤더가 한도(65536바이트)를 넘었습니다", peer::Bound::ServerHeadBytes},
      {"endless chunk extension",
       {std::string(kChunkedHead) + "1;ext=", true},
       "응답 파싱 실패: 응답의 청크 줄 또는 트레일러가 한도(81920바이트)를 넘었습니다", peer::Bound::ServerHeadBytes},
      {"endless trailer",
       {std::string(kChunkedHead) + "1\r\n{\r\n0\r\nX-Trailer: ", true},
       "응답 파싱 실패: 응답의 청크 줄 또는 트레일러가 한도(81920바이트)를 넘었습니다", peer::Bound::ServerHeadBytes},
      {"chunks past the body cap",
       {kChunkedHead, true, 'a', "40000\r\n", "\r\n"},
       "응답 파싱 실패: 응답 바디가 한도(1048576바이트)를 넘었습니다", peer::Bound::ServerMessageBytes},
      {"length past the body cap",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000000000\r\n\r\n", true},
       "응답 파싱 실패: 응답 바디가 한도(1048576바이트)를 넘었습니다", peer::Bound::ServerMessageBytes},
      {"endless event in an endless stream",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n6\r\ndata: \r\n", true,
        'e', "40000\r\n", "\r\n"},
       "응답 파싱 실패: SSE 이벤트가 한도(65536바이트)를 넘었습니다", peer::Bound::ServerMessageBytes},
      {"event past the event cap",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(sse_event.size()) +
        "\r\n\r\n" + sse_event},
       "응답 파싱 실패: SSE 이벤트가 한도(65536바이트)를 넘었습니다", peer::Bound::ServerMessageBytes},
  };
  // Far more than the growth allowed above, so a transport that kept all it was sent could not
  // stay under that bound.
  constexpr std::size_t kFlood = 256u * 1024 * 1024;
  AsyncRunner rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileHttpServer server([&c](const std::string&) { return c.answer; }, kFlood);
    HttpOptions o;
    // Small limits, and the source of the numbers in the expected texts: 1048576 for the body and
    // 65536 for an event.
    o.body_limit = 1024 * 1024;
    o.event_limit = 64 * 1024;
    auto t = make(rt, server.url(), o);
    // The peak is reset for each case right before its request, so that an earlier case or the
    // setup does not count towards this one.
    const long before = quorvel::test::reset_peak_kb();
    // Longer than the request's own 30 s, so a cap that fails to stop the answer shows as the
    // transport's time limit and not as the runner's.
    auto r = rt.run(call(&t, 1, "tools/call"), std::chrono::seconds(60));
    const long peak = quorvel::test::status_kb(0, "VmHWM");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(r.error().bound, c.bound);
    EXPECT_LT(peak - before, kPeakGrowthBoundKb) << "peak " << peak << " kB, before " << before << " kB";
    // The case with one oversized event sends a finite answer and no flood. For the others, less
    // than the full amount sent means that the client hung up first.
    if (c.answer.flood) {
      EXPECT_LT(server.flooded(), kFlood);
    }
  }
}

// A server whose answer to a tool call crosses a cap fails that call, and the client no
// longer counts it as running: its tools are gone and its status carries the error.
TEST(HttpTransport, AServerPastACapIsMarkedFailed) {
  // Behaves well for as long as the client connects: it accepts notifications, answers initialize
  // and lists one tool. Any other request gets a chunk extension that never ends, so the cap is
  // crossed by the tool call and not during the connect.
  HostileHttpServer server([](const std::string& body) {
    auto msg = json::parse(body);
    if (!msg.contains("id")) return HostileAnswer{"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"};
    json result = json::object();
    const auto method = msg.at("method").get<std::string>();
    if (method == "initialize") {
      result = json{{"protocolVersion", "2025-03-26"},
                    {"capabilities", {{"tools", json::object()}}},
                    {"serverInfo", {{"name", "hostile"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = json{{"tools", json::array({json{{"name", "flood"}, {"inputSchema", {{"type", "object"}}}}})}};
    } else {
      return HostileAnswer{std::string(kChunkedHead) + "1;ext=", true};
    }
    // Built as text first, since the Content-Length has to match the bytes that follow.
    const std::string text = json{{"jsonrpc", "2.0"}, {"id", msg.at("id")}, {"result", result}}.dump();
    return HostileAnswer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(text.size()) + "\r\n\r\n" + text};
  });
  AsyncRunner rt;
  types::McpServerConfig config{"h", "H", types::HttpTransport{server.url()}, std::nullopt, {}, {}, false, std::nullopt};
  auto connected = rt.run(client::McpClient::connect(rt.executor(), config));
  ASSERT_TRUE(connected) << connected.error().display();
  auto c = *connected;
  // The state before the call, without which the checks at the end could pass for a client that
  // never ran or had no tools.
  ASSERT_TRUE(c->is_running());
  ASSERT_EQ(c->tools().size(), 1u);

  auto r = rt.run(c->call_tool("flood", {}), std::chrono::seconds(60));
  ASSERT_FALSE(r);
  // The transport's own text behind the client's prefix. The failed call and the status must both
  // show exactly this, so it is kept in one place.
  const std::string error = "트랜스포트 에러 (http): 응답 파싱 실패: 응답의 청크 줄 또는 트레일러가 한도(81920바이트)를 넘었습니다";
  EXPECT_EQ(r.error().display(), error);
  EXPECT_EQ(r.error().kind, client::McpClientError::Kind::OverLimit);
  EXPECT_EQ(r.error().bound, peer::Bound::ServerHeadBytes);
  EXPECT_FALSE(c->is_running());
  EXPECT_EQ(c->status(), types::McpServerStatus::failed(error));
  EXPECT_TRUE(c->tools().empty());
}

namespace {

// The text reader's counterpart of call(): success gives the answer's JSON as a string instead of
// a parsed response.
asio::awaitable<quorvel::core::util::Expected<std::string, HttpTransportError>> call_text(HttpTransport* t, int64_t id) {
  auto req = types::JsonRpcRequest::make(id, "tools/call", std::nullopt);
  auto r = co_await t->send_request_text(std::move(req));
  co_return r;
}

// One HTTP chunk: the length in hexadecimal, CR LF, the data, CR LF. An empty string would give a
// size of 0, which ends the body, so it must not be used for a chunk in mid-stream. The buffer has
// room for the 16 digits of a 64-bit size with the line end and the terminator.
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

}  // namespace

// A server that sends its answer as an event and leaves the stream open: both readers
// answer on that event, long before the server closes the connection (10 s) or the
// request's 30 s limit; a notification before it is passed over.
TEST(HttpTransport, AnEventStreamIsAnsweredOnTheEventThatCompletesTheRequest) {
  // Written without spaces and kept as a string, because the text reader has to return these very
  // bytes.
  const std::string answer = R"({"jsonrpc":"2.0","id":7,"result":{"streamed":true}})";
  // The answer's event is split over two chunks, the first ending after 20 characters, inside the
  // "id" key. It is complete only with the blank line of the last chunk, so a reader must join
  // chunks before it looks for events. No chunk of size 0 follows, so the body never ends by
  // itself.
  HostileHttpServer server([&answer](const std::string&) {
    HostileAnswer a{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    chunk("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n") +
                    chunk("data: " + answer.substr(0, 20)) + chunk(answer.substr(20) + "\n\n")};
    // Leaves the connection open after the last byte. A reader that waited for the end of the body
    // would sit here until a limit or the server's close.
    a.hold = true;
    return a;
  });
  AsyncRunner rt;
  auto t = make(rt, server.url());
  // Taken before both calls. Each run has 5 s of its own, and the check at the end asks that the
  // two together stay below that.
  const auto start = std::chrono::steady_clock::now();
  auto r = rt.run(call(&t, 7, "tools/call"), std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->result->at("streamed"), true);
  // The same id again, since the server's answer is fixed and carries id 7 whatever it is asked.
  auto text = rt.run(call_text(&t, 7), std::chrono::seconds(5));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, answer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

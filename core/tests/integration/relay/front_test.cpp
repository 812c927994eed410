// The relay's HTTP front against raw requests: path, token, method, loopback checks,
// envelopes, caps and time limits, start and stop.
#include "relay_harness.hpp"

#include "support/log_capture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace relay_test;
using quorvel::test::LogCapture;

namespace {

// The usual body for tests of the front. It is answered with 200 even when no server is registered
// and does not touch the fake server's call count, so a refusal in its place comes from the checks
// before dispatch.
const std::string kInit = rpc(1, "initialize", Json{{"protocolVersion", "2025-03-26"}});

std::string request(const std::string& method, const std::string& target, std::uint16_t port,
                    const std::string& token, const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // An empty token leaves the header out altogether, which is the "header required" case and not
  // the "invalid token" one.
  if (!token.empty()) r += "X-Quorvel-Token: " + token + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// Holds for results and for refusals with a JSON body. It does not fit the empty 202 answers,
// which carry neither a content type nor the allow-origin header.
void expect_json_envelope(const RawResponse& r) {
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost");
  EXPECT_TRUE(r.has("date"));
}

}  // namespace

// Many rows break more than one rule, and the answer shows which check ran first. POST /mcp/x
// without a token gives 404, so the path comes before the token; GET /mcp without a token gives
// 401 and not 405, so the token comes before the method.
TEST(RelayFront, PathComesFirstThenTokenThenMethod) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  struct Case {
    std::string method, target, token;
    int status;
    std::string body;
  };
  const std::string nf = R"({"error":"Not Found"})";
  const std::vector<Case> cases = {
      {"POST", "/mcp/x", "", 404, nf},
      {"POST", "/", "", 404, nf},
      {"POST", "/MCP", token, 404, nf},
      {"POST", "/mcp//", token, 404, nf},
      {"GET", "/mcpx", "", 404, nf},
      {"GET", "/mcp", "", 401, R"({"error":"X-Quorvel-Token 헤더 필요"})"},
      {"POST", "/mcp", "", 401, R"({"error":"X-Quorvel-Token 헤더 필요"})"},
      {"POST", "/mcp", "wrong", 401, R"({"error":"유효하지 않은 토큰"})"},
      {"POST", "/mcp", token + "x", 401, R"({"error":"유효하지 않은 토큰"})"},
      {"GET", "/mcp", token, 405, R"({"error":"SSE 스트림은 아직 미지원"})"},
      {"DELETE", "/mcp", token, 405, R"({"error":"Method not allowed"})"},
      {"PUT", "/mcp/", token, 405, R"({"error":"Method not allowed"})"},
      {"OPTIONS", "/mcp", token, 405, R"({"error":"Method not allowed"})"},
  };
  for (const auto& c : cases) {
    // Methods other than POST go out with Content-Length: 0, so no body bytes are left on the
    // connection.
    auto r = roundtrip(port, request(c.method, c.target, port, c.token, c.method == "POST" ? kInit : ""));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    expect_json_envelope(r);
  }
  // The query is cut off before the path is compared, even when it contains slashes, and one
  // trailing slash is accepted. Two are not: "/mcp//" is a 404 in the table above.
  for (const std::string target : {"/mcp", "/mcp/", "/mcp?x=1&y=/mcp/z", "/mcp/?"}) {
    auto r = roundtrip(port, request("POST", target, port, token, kInit));
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.json()["result"]["serverInfo"]["name"], "Quorvel MCP Hub") << target;
  }
  // HEAD gets its 405 head without a body.
  RawConnection c(port);
  ASSERT_TRUE(c.send("HEAD /mcp HTTP/1.1\r\nHost: localhost\r\nX-Quorvel-Token: " + token + "\r\n\r\n" +
                     request("POST", "/mcp", port, token, kInit)));
  // Without head_only the reader would wait for the bytes that Content-Length announces, and would
  // take them from the next answer.
  auto head = c.receive(std::chrono::seconds(20), /*head_only=*/true);
  EXPECT_EQ(head.status, 405);
  // The head still gives the length the body would have had, here 30 bytes.
  EXPECT_EQ(head.header("content-length"), std::to_string(std::string(R"({"error":"Method not allowed"})").size()));
  // The next answer starts right after the head: no body was sent.
  auto next = c.receive();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.json()["id"], 1);
}

TEST(RelayFront, TokenHeaderRules) {
  Harness h;
  auto port = h.start();
  // No token issued yet: every request is refused.
  EXPECT_EQ(roundtrip(port, request("POST", "/mcp", port, "", kInit)).body, R"({"error":"X-Quorvel-Token 헤더 필요"})");
  EXPECT_EQ(roundtrip(port, request("POST", "/mcp", port, "anything", kInit)).body, R"({"error":"유효하지 않은 토큰"})");

  auto token = h.issue_token("S1");
  // The given header lines go in as raw bytes, so each must bring its own line end. Content-Length
  // follows them, which keeps the body readable whatever they hold.
  auto with = [&](const std::string& headers) {
    return roundtrip(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: " +
                              std::to_string(kInit.size()) + "\r\n\r\n" + kInit);
  };
  EXPECT_EQ(with("x-quorvel-token: " + token + "\r\n").status, 200);
  // The first of two token headers decides: valid then "nope" passes, while the reverse order on
  // the next line is refused.
  EXPECT_EQ(with("X-Quorvel-Token: " + token + "\r\nX-Quorvel-Token: nope\r\n").status, 200);
  EXPECT_EQ(with("X-Quorvel-Token: nope\r\nX-Quorvel-Token: " + token + "\r\n").body, R"({"error":"유효하지 않은 토큰"})");
  // A value with bytes outside ASCII counts as no token header at all, so the answer is "required"
  // and not "invalid".
  EXPECT_EQ(with("X-Quorvel-Token: " + token + "\xC3\xA9\r\n").body, R"({"error":"X-Quorvel-Token 헤더 필요"})");
  // Bytes the HTTP parser itself refuses in a value (DEL, other control bytes) get the
  // same answer, not a silent close; in another header they do not stop the request.
  for (const std::string& bad : {std::string("\x7F"), std::string("\x00", 1), std::string("\x01"), std::string("\x1F")}) {
    // The bad byte goes in after the tenth character, in the middle of a token that is otherwise
    // valid, so the refusal can be due to that byte alone.
    auto r = with("X-Quorvel-Token: " + token.substr(0, 10) + bad + token.substr(10) + "\r\n");
    EXPECT_EQ(r.status, 401) << int(bad[0]);
    EXPECT_EQ(r.body, R"({"error":"X-Quorvel-Token 헤더 필요"})") << int(bad[0]);
  }
  // The literal is split after \x7F because a hex escape takes in every hex digit that follows,
  // and "b" is one.
  EXPECT_EQ(with("X-Quorvel-Token: " + token + "\r\nUser-Agent: a\x7F" + "b\r\n").status, 200);
  // A prefix of a valid token does not pass; the whole token has to match.
  EXPECT_EQ(with("X-Quorvel-Token: " + token.substr(0, 20) + "\r\n").body, R"({"error":"유효하지 않은 토큰"})");
}

TEST(RelayFront, ForeignHostOrOriginIsForbidden) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  // The token is valid in every row, so a 403 can come from nothing but the Host or the Origin.
  auto with = [&](const std::string& host, const std::string& extra) {
    return roundtrip(port, "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nX-Quorvel-Token: " + token + "\r\n" + extra +
                              "Content-Length: " + std::to_string(kInit.size()) + "\r\n\r\n" + kInit);
  };
  struct Case {
    std::string host, extra;
    int status;
  };
  // Names are compared whole and without regard to case: 127.0.0.1.evil.example begins with a
  // loopback address and is still refused. A port may be left out, but a second one makes the Host
  // invalid. A missing Origin is accepted, while the literal "null" is not.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(port), "", 200},
      {"localhost", "", 200},
      {"LocalHost:9800", "", 200},
      {"[::1]:" + std::to_string(port), "", 200},
      {"evil.example", "", 403},
      {"evil.example:" + std::to_string(port), "", 403},
      {"127.0.0.1.evil.example", "", 403},
      {"localhost:80:80", "", 403},
      {"localhost", "Origin: http://localhost:5173\r\n", 200},
      {"localhost", "Origin: http://127.0.0.1\r\n", 200},
      {"localhost", "Origin: http://evil.example\r\n", 403},
      {"localhost", "Origin: null\r\n", 403},
      {"localhost", "Origin: http://localhost.evil.example\r\n", 403},
  };
  for (const auto& c : cases) {
    auto r = with(c.host, c.extra);
    EXPECT_EQ(r.status, c.status) << c.host << " " << c.extra;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"Forbidden"})");
      expect_json_envelope(r);
    }
  }
  // No Host at all (HTTP/1.0) is not a loopback Host either.
  auto r = roundtrip(port, "POST /mcp HTTP/1.0\r\nX-Quorvel-Token: " + token + "\r\nContent-Length: " +
                              std::to_string(kInit.size()) + "\r\n\r\n" + kInit);
  EXPECT_EQ(r.status, 403);
}

TEST(RelayFront, DispatchAnswersAndIds) {
  // With no fake server the registry is empty, so the list methods have fixed answers such as
  // {"tools":[]} that can be compared byte for byte.
  Harness h(Harness::fast_limits(), /*with_fake=*/false);
  auto port = h.start();
  auto token = h.issue_token("S1");

  auto init = post(port, token, kInit);
  EXPECT_EQ(init.status, 200);
  expect_json_envelope(init);
  // Compared as text and not as parsed JSON, so the order of the keys is part of what is checked:
  // jsonrpc, id, then result.
  EXPECT_EQ(init.body,
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}},"instructions":"이 서버는 Quorvel의 MCP Client Hub입니다. 로컬에 연결된 MCP 서버의 도구와 리소스를 프록시합니다.","protocolVersion":"2025-03-26","serverInfo":{"name":"Quorvel MCP Hub","version":"0.2.13"}}})");
  EXPECT_EQ(post(port, token, kInit).body, init.body);

  struct Case {
    std::string body, want;
  };
  // Strings and integers come back as they were sent, down to the smallest 64-bit value. A
  // fraction, a boolean or an array is answered with a null id. A null id that is present still
  // makes a request with an answer, unlike a missing one. A method that is absent or not a string
  // counts as the empty name, and a missing jsonrpc member is accepted.
  const std::vector<Case> cases = {
      {"{not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"x"})", R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"Method not found: x"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"_meta":{}}})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"PING"})", R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: PING"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"notifications/ping"})", R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: notifications/ping"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"x"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"x"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"x"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"x"})", R"({"jsonrpc":"2.0","id":-9223372036854775808,"error":{"code":-32601,"message":"Method not found: x"}})"},
      {R"({"jsonrpc":"2.0","id":3})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: "}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":5})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: "}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", R"({"jsonrpc":"2.0","id":null,"result":{"tools":[]}})"},
      {R"({"id":4,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":4,"result":{"prompts":[]}})"},
      {R"({"id":5,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":5,"result":{"resources":[]}})"},
      {R"({"id":6,"method":"resources/read"})", R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"params 필요"}})"},
      {R"({"id":6,"method":"prompts/get","params":null})", R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"params 필요"}})"},
      {R"({"id":6,"method":"tools/call"})", R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"params 필요"}})"},
  };
  for (const auto& c : cases) {
    auto r = post(port, token, c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  // rfind(start, 0) looks at position 0 alone, so it returns 0 exactly when the message begins
  // with start. What follows, such as the detail of a parameter error, is left open.
  auto prefix = [&](const std::string& body, std::int64_t code, const std::string& start) {
    auto j = post(port, token, body).json();
    EXPECT_EQ(j["error"]["code"], code) << body;
    EXPECT_EQ(j["error"]["message"].get<std::string>().rfind(start, 0), 0u) << j.dump();
  };
  prefix(R"({"id":1,"method":"resources/read","params":{}})", -32602, "잘못된 파라미터: ");
  prefix(R"({"id":1,"method":"resources/read","params":{"uri":"file:///nowhere"}})", -32002,
         "리소스 읽기 실패: 리소스를 찾을 수 없습니다: file:///nowhere");
  prefix(R"({"id":1,"method":"prompts/get","params":{"name":"none"}})", -32603,
         "프롬프트 가져오기 실패: 프롬프트를 찾을 수 없습니다: none");
  prefix(R"({"id":1,"method":"tools/call","params":{"arguments":{}}})", -32602, "잘못된 파라미터: ");
  // Calls refused for their parameters, such as the tools/call without a name above, do not reach
  // the audit log.
  EXPECT_TRUE(h.audit_entries().empty());
}

TEST(RelayFront, NotificationsAndBatchesAreAcknowledgedAndRunNothing) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  // Two of the bodies name "peek" in a form that could be run: a call without an id and a batch of
  // one. If either were run, the fake server's counter below would not be 0. The number and the
  // string show that any JSON value which is not an object is acknowledged too.
  for (const std::string body :
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"peek","arguments":{}}})",
        R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"peek","arguments":{}}}])", "5", R"("x")"}) {
    auto r = post(port, token, body);
    EXPECT_EQ(r.status, 202) << body;
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.has("content-type"));
    EXPECT_FALSE(r.has("access-control-allow-origin"));
    EXPECT_TRUE(r.has("date"));
    // The explicit zero tells a client on a kept connection where the empty answer ends.
    EXPECT_EQ(r.header("content-length"), "0");
  }
  EXPECT_EQ(h.fake->calls.load(), 0);
  EXPECT_TRUE(h.audit_entries().empty());
}

TEST(RelayFront, OversizedDeepAndSlowInputGetTheirAnswerAndOthersAreServed) {
  auto limits = Harness::fast_limits();
  // Both limits are cut to one second so that the slow and the idle connection run out within the
  // test.
  limits.header_timeout = std::chrono::seconds(1);
  limits.idle_timeout = std::chrono::seconds(1);
  // Declared before the harness and so destroyed after it, which keeps the capture in place for
  // the whole life of the relay.
  LogCapture cap({"quorvel_core::mcp::relay"});
  Harness h(limits);
  auto port = h.start();
  auto token = h.issue_token("S1");

  // A slow-loris client holds a half-sent head; the relay closes it after the head limit.
  RawConnection slow(port);
  // The bytes stop inside a header name, so there is no complete request to answer, and the head
  // limit is what ends this connection.
  ASSERT_TRUE(slow.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Quor"));
  // An idle kept-alive connection is closed too.
  RawConnection idle(port);
  ASSERT_TRUE(idle.send(request("POST", "/mcp", port, token, kInit)));
  EXPECT_EQ(idle.receive().status, 200);

  // 20 MiB: refused as an unreadable body, the connection then closes.
  std::string big(20 * 1024 * 1024, ' ');
  big.replace(0, 1, "[");
  big.back() = ']';
  RawConnection bulk(port);
  // The head alone is sent: the announced 20,971,520 bytes are enough for the refusal, before any
  // of the body has arrived.
  ASSERT_TRUE(bulk.send("POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Quorvel-Token: " + token +
                        "\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n"));
  auto refused = bulk.receive();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"요청 바디 읽기 실패"})");
  expect_json_envelope(refused);
  // The connection cannot be kept, because the announced body was not read and its bytes would
  // stand where the next request should begin.
  EXPECT_TRUE(bulk.closed_by_peer());

  // The same cap on a chunked body.
  RawConnection chunked(port);
  std::string head = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Quorvel-Token: " + token +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(chunked.send(head));
  std::string chunk(1024 * 1024, 'a');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 20; ++i) {
    // A chunked body announces no total, so the relay finds the excess only while reading. It may
    // close before the 20 chunks of 1 MiB are out, so a failed send ends the loop without failing
    // the test.
    if (!chunked.send(size_line + chunk + "\r\n")) break;
  }
  EXPECT_EQ(chunked.receive().status, 400);

  // 20,000-deep nesting is not JSON the relay reads.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // The brackets are balanced and the body is just 40,000 bytes, so neither the syntax nor the
  // size cap is the cause: the depth is what gets it refused.
  auto d = post(port, token, deep);
  EXPECT_EQ(d.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  std::string deep_obj = R"({"id":1,"method":"tools/call","params":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  // The same depth hidden in the params of a proper request gives a parse error too, so the method
  // is not looked at.
  EXPECT_EQ(post(port, token, deep_obj).json()["error"]["code"], -32700);

  // Checked only now, so the large and deep requests above were answered while these two
  // connections were open or timing out.
  EXPECT_TRUE(slow.closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_EQ(post(port, token, kInit).status, 200);
  // The slow connection's end is logged after its socket is closed, on the relay's thread.
  EXPECT_TRUE(cap.wait_for("ERROR quorvel_core::mcp::relay: HTTP 연결 처리 실패 error="));
}

TEST(RelayFront, KeepAliveServesInSequenceAndDiscardsRefusedBodies) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  // Once a request has shown a valid token, refusals keep the connection.
  RawConnection c(port);
  // Four requests go out in one write and must be answered in order. The two refused ones carry a
  // body as well, which has to be read away, or its JSON would be taken for the next request line.
  ASSERT_TRUE(c.send(request("POST", "/mcp", port, token, kInit) + request("POST", "/nope", port, "", kInit) +
                     request("POST", "/mcp", port, "bad", kInit) +
                     request("POST", "/mcp", port, token, rpc(2, "tools/list"))));
  EXPECT_EQ(c.receive().status, 200);
  EXPECT_EQ(c.receive().status, 404);
  EXPECT_EQ(c.receive().status, 401);
  auto listed = c.receive();
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json()["id"], 2);
  EXPECT_EQ(listed.json()["result"]["tools"].size(), 5u);
  // A malformed request ends only its own connection.
  RawConnection bad(port);
  ASSERT_TRUE(bad.send("BLAH\r\n\r\n"));
  EXPECT_TRUE(bad.closed_by_peer());
  // The first connection is used again after the malformed one has been closed, which shows that
  // the two do not affect each other.
  ASSERT_TRUE(c.send(request("POST", "/mcp", port, token, kInit)));
  EXPECT_EQ(c.receive().status, 200);
  // Before one has, the first refusal is the connection's last answer.
  for (const auto& first : {request("POST", "/nope", port, "", kInit), request("POST", "/mcp", port, "bad", kInit),
                            request("GET", "/mcp", port, "", "")}) {
    RawConnection fresh(port);
    // A valid request follows directly behind the refused one. It does not save the connection,
    // since the token has to be shown before the first refusal.
    ASSERT_TRUE(fresh.send(first + request("POST", "/mcp", port, token, kInit)));
    auto r = fresh.receive();
    EXPECT_TRUE(r.status == 404 || r.status == 401) << r.status;
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(fresh.closed_by_peer(std::chrono::seconds(5)));
  }
}

// The text the fake server answers "peek" with, for arguments {"m": m}.
std::string peek_text(const std::string& m) { return "fake:peek:" + Json{{"m", m}}.dump(); }

// The counterpart of peek_text: with the same m in both, a matching answer shows that the
// arguments arrived complete and unchanged.
std::string peek_call(int id, const std::string& m) {
  return rpc(id, "tools/call", Json{{"name", "peek"}, {"arguments", {{"m", m}}}});
}

TEST(RelayFront, RequestsArrivingInPiecesAreServedWhole) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  const std::string req = post_bytes(port, token, peek_call(1, "pieces"));
  // Offset of the first body byte: find gives the start of the blank line, and the 4 steps over
  // its \r\n\r\n.
  const std::size_t head_end = req.find("\r\n\r\n") + 4;
  std::string chunked = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Quorvel-Token: " + token +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = peek_call(1, "pieces");
  char size_line[16];
  // Chunk sizes are written in hexadecimal. The first chunk holds all but the last ten bytes of
  // the body.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size() - 10);
  chunked += size_line + body.substr(0, body.size() - 10) + "\r\n";
  // Has to be taken before the second chunk is appended. At this point the text ends with the
  // chunk's data and \r\n, so going back 3 puts the cut just before the last data byte.
  const std::size_t chunked_split = chunked.size() - 3;
  // The remaining ten bytes make the second chunk, with the size line "a".
  std::snprintf(size_line, sizeof size_line, "%x\r\n", 10);
  chunked += size_line + body.substr(body.size() - 10) + "\r\n0\r\n\r\n";
  struct Case {
    std::string name, bytes;
    std::vector<std::size_t> cuts;  // where the request is split between sends
  };
  // The offsets fall on awkward places. head_end - 1 splits the blank line before its last byte,
  // and chunked.size() - 4 separates the final "0" from the line ends that complete the body.
  const std::vector<Case> cases = {
      {"in the request line", req, {3}},
      {"inside the head", req, {20, head_end - 3}},
      {"between head and body", req, {head_end}},
      {"inside the body", req, {head_end + 5, req.size() - 2}},
      {"every piece apart", req, {7, head_end - 1, head_end, head_end + 1, req.size() - 1}},
      {"chunked, in pieces", chunked, {40, chunked_split, chunked.size() - 4}},
  };
  for (const auto& c : cases) {
    RawConnection conn(port);
    // Start of the piece not yet sent. The cuts have to be in ascending order, because cut - from
    // is unsigned and would wrap around otherwise.
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      ASSERT_TRUE(conn.send(c.bytes.substr(from, cut - from))) << c.name;
      from = cut;
      // Paced so that the pieces arrive apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(conn.send(c.bytes.substr(from))) << c.name;
    auto r = conn.receive();
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.json()["result"]["content"][0]["text"], peek_text("pieces")) << c.name;
  }

  // A second request whose head begins in the segment that ends the first.
  RawConnection conn(port);
  const std::string second = post_bytes(port, token, peek_call(2, "second"));
  // The relay reads 30 bytes too many for the first request and has to keep them as the start of
  // the second; if they were lost, the rest would not parse.
  ASSERT_TRUE(conn.send(req + second.substr(0, 30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(conn.send(second.substr(30)));
  EXPECT_EQ(conn.receive().json()["result"]["content"][0]["text"], peek_text("pieces"));
  auto r2 = conn.receive();
  EXPECT_EQ(r2.json()["id"], 2);
  EXPECT_EQ(r2.json()["result"]["content"][0]["text"], peek_text("second"));
  // Six cases and the two requests on the last connection give 8 calls, so no request was run
  // twice or dropped.
  EXPECT_EQ(h.fake->calls.load(), static_cast<int>(cases.size()) + 2);
}

// Every byte its own segment: the head, a plain body and a chunked one, then a second
// request on the same connection, fed the same way.
TEST(RelayFront, RequestsFedOneByteAtATimeAreServed) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  const std::string body = peek_call(1, "byte");
  char size_line[16];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  const std::string chunked = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Quorvel-Token: " + token +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n" + size_line + body + "\r\n0\r\n\r\n";
  RawConnection conn(port);
  // Turns off the delay that would gather small writes while earlier ones are unacknowledged, so
  // that single bytes leave at once.
  int one = 1;
  ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int served = 0;
  for (const std::string& req : {post_bytes(port, token, body), chunked, post_bytes(port, token, peek_call(2, "byte"))}) {
    for (char c : req) {
      ASSERT_TRUE(conn.send(std::string(1, c)));
      // The pause gives the relay time to take each byte before the next one arrives.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    auto r = conn.receive();
    ASSERT_EQ(r.status, 200) << served;
    EXPECT_EQ(r.json()["result"]["content"][0]["text"], peek_text("byte")) << served;
    ++served;
  }
  // Three requests were fed and three calls counted, so no partly received request was run early.
  EXPECT_EQ(h.fake->calls.load(), served);
}

// An answer far larger than the socket buffers: the client holds back its reads.
class LargeAnswer {
 public:
  explicit LargeAnswer(std::uint16_t port) : conn(port), text(8 * 1024 * 1024, 'a') {
    // A small receive buffer fills soon, so the relay's write has to wait for the reader well
    // before the 8 MiB are through.
    int small = 64 * 1024;
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  // The text travels up as m and comes back inside the peek answer, so both the request and the
  // answer are about 8 MiB.
  bool ask(std::uint16_t port, const std::string& token) {
    return conn.send(post_bytes(port, token, peek_call(7, text)));
  }
  RawConnection conn;
  std::string text;
};

TEST(RelayFront, LargeAnswerReachesAReaderThatHoldsBackWhole) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  LargeAnswer big(port);
  ASSERT_TRUE(big.ask(port, token));
  // Not reading for a moment lets the relay fill the socket and wait for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto r = big.conn.receive(std::chrono::seconds(60));
  ASSERT_EQ(r.status, 200);
  // The whole text is compared, so a part lost or repeated when the relay resumes a waiting write
  // would show.
  EXPECT_EQ(r.json()["result"]["content"][0]["text"], peek_text(big.text));
  // The connection carries the next request.
  ASSERT_TRUE(big.conn.send(post_bytes(port, token, peek_call(8, "next"))));
  EXPECT_EQ(big.conn.receive().json()["result"]["content"][0]["text"], peek_text("next"));
}

// Answers "peek" {"n": N} with N bytes: a request the relay reads at once, an answer far
// larger than the socket buffers.
class SwellingHandler : public FakeHandler {
 public:
  // The name is ignored, so any tool of this server answers the same way. The arguments must
  // contain "n", because at() throws when the key is missing.
  asio::awaitable<core::util::Expected<types::ToolCallResult, core::mcp::transport::BuiltinHandlerError>> call_tool(
      std::string name, core::mcp::transport::ToolArguments arguments) override {
    (void)name;
    ++calls;
    co_return types::ToolCallResult{{types::TextContent{std::string(arguments.at("n").get<std::size_t>(), 'a')}}, false};
  }
};

TEST(RelayFront, AReaderThatStallsIsCutOffAfterTheWriteLimit) {
  auto limits = Harness::fast_limits();
  // This one limit covers reading the request body and waiting for room to write the answer; the
  // test is after the second.
  limits.body_timeout = std::chrono::seconds(1);
  LogCapture cap({"quorvel_core::mcp::relay"});
  // The request is small: the body read shares the limit, and 8 MiB of it took a sanitized
  // build on a loaded machine past 1 s, which ended the exchange before any write waited.
  Harness h(limits, false);
  {
    // The harness was built without its fake server, so the handler and the server are registered
    // here. The guard is released at the end of the block, before start_server needs the registry.
    auto guard = h.registry->try_lock();
    (*guard)->register_builtin_handler(std::make_shared<SwellingHandler>());
    ASSERT_TRUE((*guard)->register_server(types::McpServerConfig{"fake-builtin", "Fake", types::BuiltinTransport{"fake"},
                                                                 std::nullopt, {}, {}, false, std::nullopt}));
  }
  h.start_server("fake-builtin");
  auto port = h.start();
  auto token = h.issue_token("S1");
  RawConnection conn(port);
  int small = 64 * 1024;
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string call = rpc(7, "tools/call", Json{{"name", "peek"}, {"arguments", {{"n", 8 * 1024 * 1024}}}});
  // From here until the log line appears the client reads nothing, which is what keeps the relay's
  // write waiting until its limit.
  ASSERT_TRUE(conn.send(post_bytes(port, token, call)));
  // The write limit runs from the first write that waits; before it, the relay answers
  // 8 MiB, which takes a thread-sanitized build on a loaded machine over 20 s.
  EXPECT_TRUE(cap.wait_for("ERROR quorvel_core::mcp::relay: HTTP 연결 처리 실패 error=The socket was closed due to a timeout",
                           std::chrono::seconds(90)));
  // What was already handed to the kernel arrives, then the connection ends short.
  EXPECT_EQ(conn.receive().status, 0);
  EXPECT_TRUE(conn.closed_by_peer());
  // A new connection is served, so the cut-off ended just the stalled one.
  EXPECT_EQ(post(port, token, kInit).status, 200);
}

TEST(RelayLifecycle, RestartDropsTokensAndStopClosesConnections) {
  LogCapture cap({"quorvel_core::mcp::relay"});
  Harness h;
  auto port = h.start();
  EXPECT_EQ(cap.matching({"INFO quorvel_core::mcp::relay: MCP HTTP 릴레이 서버 시작 port=" + std::to_string(port)}).size(), 1u);
  auto token = h.issue_token("S1");
  // A second start changes nothing.
  auto again = h.rt.run(h.relay.start(h.registry, h.bus.sender(), h.policy, h.bridge, h.audit));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, port);
  // The token issued before the second start still works, so that start did not replace the token
  // table.
  EXPECT_EQ(post(port, token, kInit).status, 200);

  RawConnection open(port);
  ASSERT_TRUE(open.send(request("POST", "/mcp", port, token, kInit)));
  EXPECT_EQ(open.receive().status, 200);
  h.relay.stop();
  // Stopping clears the shutdown sender, the tokens and the pending approvals, so the old token
  // cannot be valid after a restart.
  EXPECT_FALSE(h.relay.shutdown_tx);
  EXPECT_FALSE(h.relay.session_tokens);
  EXPECT_FALSE(h.relay.pending_approvals);
  // The port survives the stop, and the restart below comes up on the same one.
  EXPECT_EQ(h.relay.port, port);
  EXPECT_TRUE(open.closed_by_peer());
  EXPECT_EQ(cap.matching({"INFO quorvel_core::mcp::relay: MCP HTTP 릴레이 종료 신호 전송"}).size(), 1u);
  h.relay.stop();  // stopping a stopped relay: nothing
  EXPECT_EQ(cap.matching({"MCP HTTP 릴레이 종료 신호 전송"}).size(), 1u);

  // Restart at once on the same port: the old token is refused, a new one works.
  ASSERT_EQ(h.start(), port);
  // The token table was made new by the restart. The same session name does not help: it needs a
  // newly issued token, as on the next line.
  EXPECT_EQ(post(port, token, kInit).body, R"({"error":"유효하지 않은 토큰"})");
  EXPECT_EQ(post(port, h.issue_token("S1"), kInit).status, 200);
  // The second relay is still running here, so the line comes from the end of the first.
  EXPECT_GE(cap.matching({"INFO quorvel_core::mcp::relay: MCP HTTP 릴레이 서버 종료"}).size(), 1u);
}

TEST(RelayLifecycle, PortHeldByAnotherListenerFailsTheStart) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so the kernel picks a free one when binding; getsockname reads it back
  // below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket address keeps the port in network byte order, so it is converted before the relay
  // is given the number.
  const std::uint16_t held = ntohs(addr.sin_port);

  LogCapture cap({"quorvel_core::mcp::relay"});
  Harness h;
  // Set before the start, since this field decides which port the relay tries to bind.
  h.relay.port = held;
  auto r = h.rt.run(h.relay.start(h.registry, h.bus.sender(), h.policy, h.bridge, h.audit));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "바인드 실패: 127.0.0.1:" + std::to_string(held) + ": Address already in use");
  // A failed start leaves neither a shutdown sender nor a token table behind, the same as after a
  // stop.
  EXPECT_FALSE(h.relay.shutdown_tx);
  EXPECT_FALSE(h.relay.session_tokens);
  // The port being in use must not be mistaken for a relay of this object that is already running.
  EXPECT_FALSE(cap.contains("기존 릴레이 재사용"));
  ::close(fd);
}

TEST(RelayAnswers, NowIsoAndLoopbackChecks) {
  auto now = relay::now_iso();
  ASSERT_FALSE(now.empty());
  // The result is a plain decimal number, without separators or a time zone, and the next check
  // rules out a leading zero.
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(now.front(), '0');
  // Read from default-constructed objects, because the harness runs with its own shortened limits
  // and would not show these values.
  EXPECT_EQ(relay::RelayLimits{}.approval_timeout, std::chrono::seconds(60));
  EXPECT_EQ(relay::RelayLimits{}.body_limit, 16u * 1024 * 1024);
  EXPECT_EQ(relay::McpRelay{}.port, 9800);
  // Case does not matter, and the port may be any number, since it is not compared with the
  // relay's own.
  for (const char* ok : {"127.0.0.1", "127.0.0.1:9800", "localhost", "LOCALHOST:1", "[::1]", "[::1]:9800"})
    EXPECT_TRUE(relay::is_loopback_host(ok)) << ok;
  for (const char* bad : {"", "127.0.0.2", "[::2]", "localhost:", "localhost:x", "[::1]x", "::1", "evil.example"})
    EXPECT_FALSE(relay::is_loopback_host(bad)) << bad;
  // An origin needs a scheme, http or https, in front of a host that follows the same rules as
  // above.
  for (const char* ok : {"http://localhost", "https://127.0.0.1:8443", "http://[::1]:3000"})
    EXPECT_TRUE(relay::is_loopback_origin(ok)) << ok;
  for (const char* bad : {"null", "file://", "http://evil.example", "ftp://localhost", "http://localhost@evil.example"})
    EXPECT_FALSE(relay::is_loopback_origin(bad)) << bad;
}

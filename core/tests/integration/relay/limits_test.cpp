// The relay under misbehaving local clients: the connection cap, the head time limit of
// connections without a valid token, the memory a connection can make the relay hold,
// an agent served however many idle or refused connections are open (a token holder's
// too), a call in hand that outlasts a flood at the cap, one session's share of requests
// in hand and of calls waiting for approval, the relay's bounds of both over all sessions,
// and a request whose handling throws.
#include "relay_harness.hpp"

#include "support/line_child.hpp"
#include "support/loopback_socket.hpp"
#include "util/peer_limits.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace relay_test;
namespace peer = quorvel::core::peer;

namespace {

const std::string kLimitsInit = rpc(1, "initialize", Json{{"protocolVersion", "2025-03-26"}});

// True when the peer closed `fd` (EOF or reset) within `limit`, having sent nothing.
bool closed_silently(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// The descriptors in `fds` that the peer has closed by now.
std::size_t count_closed(const std::vector<int>& fds) {
  std::size_t n = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) continue;
    char c;
    if (::recv(fd, &c, 1, MSG_PEEK) <= 0) ++n;
  }
  return n;
}

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Sends up to `total` bytes of `fill` in 1 MiB pieces until the peer stops taking them
// (closed, reset, or nothing taken for 10 s); the bytes it took.
std::size_t flood(int fd, std::size_t total, char fill) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string piece(1024 * 1024, fill);
  std::size_t sent = 0;
  while (sent < total) {
    ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), total - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// The MCP SDK's client (node) with the token, spoken to in lines.
class SdkAgent {
 public:
  SdkAgent(std::uint16_t port, const std::string& token)
      : child_({"node", std::string(QUORVEL_FIXTURES_DIR) + "/node/relay_agent.mjs"},
               {{"RELAY_URL", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}, {"RELAY_TOKEN", token}}) {}
  Json read(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto line = child_.read_line(limit);
    if (!line) return Json{{"ok", false}, {"message", "no answer from the agent"}};
    return Json::parse(*line);
  }
  bool send(const Json& command) { return child_.send_line(command.dump()); }
  // Whether its first line says it connected (else the line is the failure's message).
  bool connected() {
    auto hello = read();
    if (hello["op"] == "connected") return true;
    ADD_FAILURE() << hello.dump();
    return false;
  }
  // Pings `n` times in turn; how many were answered.
  int served_pings(int n) {
    int served = 0;
    for (int i = 0; i < n; ++i) {
      if (!child_.send_line(Json{{"tag", i}, {"op", "ping"}}.dump())) break;
      auto r = read();
      if (r["ok"] == true && r["tag"] == i) {
        ++served;
      } else {
        ADD_FAILURE() << "ping " << i << ": " << r.dump();
      }
    }
    return served;
  }
  // Pings `n` times in turn; how many were answered within a second each.
  int pings_within_a_second(int n) {
    int fast = 0;
    for (int i = 0; i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!child_.send_line(Json{{"tag", i}, {"op", "ping"}}.dump())) break;
      auto r = read(std::chrono::seconds(10));
      const auto took = std::chrono::steady_clock::now() - t0;
      if (r["ok"] == true && r["tag"] == i && took < std::chrono::seconds(1)) {
        ++fast;
      } else {
        ADD_FAILURE() << "ping " << i << ": " << r.dump();
      }
    }
    return fast;
  }

 private:
  quorvel::test::LineChild child_;
};

const std::string kNoTokenRequest = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";

// `count` connections that each send `request` (by default one the relay refuses for want
// of a token) and, once the relay closes them, connect again and repeat, until stopped (at
// most 120 s). Answers with `status` are counted as refusals.
class RefusedRequests {
 public:
  RefusedRequests(std::uint16_t port, std::size_t count, std::string request = kNoTokenRequest,
                  std::string status = " 401 ")
      : port_(port), count_(count), req_(std::move(request)), status_(std::move(status)) {
    worker_ = std::thread([this] { run(); });
  }
  ~RefusedRequests() {
    stop_ = true;
    worker_.join();
  }
  std::size_t refusals() const { return refusals_; }
  std::size_t open() const { return open_; }
  // Whether `n` refusals came within 20 s.
  bool refused(std::size_t n) const {
    for (int i = 0; i < 200 && refusals_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return refusals_ >= n;
  }

 private:
  void run() {
    const std::string& req = req_;
    std::vector<int> fds(count_, -1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> ps;
      std::size_t live = 0;
      for (auto& fd : fds) {
        if (fd < 0) {
          fd = quorvel::test::connect_loopback(port_);
          if (fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            ::close(fd);
            fd = -1;
          }
        }
        if (fd >= 0) ++live;
        ps.push_back(pollfd{fd, POLLIN, 0});
      }
      open_ = live;
      ::poll(ps.data(), ps.size(), 50);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0 || !(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
        if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find(status_) != std::string_view::npos) {
          ++refusals_;
        }
        if (n <= 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::uint16_t port_;
  std::size_t count_;
  std::string req_;
  std::string status_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> refusals_{0};
  std::atomic<std::size_t> open_{0};
  std::thread worker_;
};

// `count` kept-alive connections, each idle after one request served with `token`, in
// the order they went idle.
std::vector<std::unique_ptr<RawConnection>> served_idle(std::uint16_t port, const std::string& token,
                                                        std::size_t count) {
  std::vector<std::unique_ptr<RawConnection>> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    EXPECT_TRUE(c->send(post_bytes(port, token, kLimitsInit))) << i;
    EXPECT_EQ(c->receive().status, 200) << i;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<int> fds_of(const std::vector<std::unique_ptr<RawConnection>>& conns, std::size_t from = 0,
                        std::size_t to = SIZE_MAX) {
  std::vector<int> fds;
  for (std::size_t i = from; i < std::min(to, conns.size()); ++i) fds.push_back(conns[i]->fd());
  return fds;
}

// An agent with nothing in hand: `n` pings, each on a new connection; how many were answered.
int canary_pings(std::uint16_t port, const std::string& token, int n) {
  int answered = 0;
  for (int i = 0; i < n; ++i) {
    RawConnection c(port);
    if (!c.send(post_bytes(port, token, rpc(i, "ping")))) continue;
    auto r = c.receive();
    if (r.status == 200 && r.body == R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})") ++answered;
  }
  return answered;
}

// A request of the session whose body never comes.
std::string slow_body(const std::string& token) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvel-Token: " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n{\"jsonrpc\":";
}

// A built-in server whose read-only tool throws from inside its handler.
class ThrowingHandler : public core::mcp::transport::BuiltinHandler {
 public:
  std::string id() const override { return "thrower"; }
  types::InitializeResult server_info() const override {
    return {"2025-03-26", types::ServerCapabilities{types::ToolsCapability{}, std::nullopt, std::nullopt, std::nullopt},
            types::ServerInfo{"thrower", "1.0"}, std::nullopt};
  }
  std::vector<types::ToolDefinition> list_tools() const override { return {tool("blow_up", true)}; }
  asio::awaitable<core::util::Expected<types::ToolCallResult, core::mcp::transport::BuiltinHandlerError>> call_tool(
      std::string, core::mcp::transport::ToolArguments) override {
    throw std::runtime_error("handler bug");
    co_return types::ToolCallResult{};
  }
};

}  // namespace

TEST(RelayLimits, ConnectionsPastTheCapCloseAndIdleOnesWithoutTokenTimeOut) {
  relay::RelayLimits limits = Harness::fast_limits();
  limits.header_timeout = std::chrono::seconds(3);
  Harness h(limits);
  auto port = h.start();
  auto token = h.issue_token("S1");
  ASSERT_EQ(peer::kRelayConnections, limits.max_connections);

  // An agent's kept-alive connection, and one whose only request was refused: that one
  // is closed once its answer is out.
  RawConnection agent(port);
  ASSERT_TRUE(agent.send(post_bytes(port, token, kLimitsInit)));
  ASSERT_EQ(agent.receive().status, 200);
  {
    RawConnection refused(port);
    ASSERT_TRUE(refused.send(post_bytes(port, "wrong", kLimitsInit)));
    ASSERT_EQ(refused.receive().status, 401);
    EXPECT_TRUE(refused.closed_by_peer(std::chrono::seconds(2)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Fill the cap with idle connections and go 8 past it.
  const std::size_t extra = 8;
  std::vector<int> idle;
  for (std::size_t i = 0; i < peer::kRelayConnections - 1 + extra; ++i) {
    int fd = quorvel::test::connect_loopback(port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // Past the cap the oldest connections without a head give way, at once; the others
  // are held until the head limit. The agent's connections, past their heads, stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(count_closed(idle), extra);
  EXPECT_EQ(count_closed(std::vector<int>(idle.begin(), idle.begin() + extra)), extra);
  {
    int late = quorvel::test::connect_loopback(port);
    ASSERT_GE(late, 0);
    EXPECT_FALSE(closed_silently(late, std::chrono::milliseconds(500)));
    EXPECT_EQ(count_closed(idle), extra + 1);
    ::close(late);
  }
  // The agent is served meanwhile, on the connection it holds.
  ASSERT_TRUE(agent.send(post_bytes(port, token, rpc(2, "tools/list"))));
  EXPECT_EQ(agent.receive().status, 200);

  // Past the head limit: every connection without a valid token is gone, the agent's stays.
  for (int i = 0; i < 100 && count_closed(idle) < idle.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(count_closed(idle), idle.size());
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(agent.send(post_bytes(port, token, rpc(3, "tools/list"))));
  EXPECT_EQ(agent.receive().status, 200);
  // Room again for new connections.
  auto fresh = post(port, token, kLimitsInit);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.json()["result"]["serverInfo"]["name"], "Quorvel MCP Hub");
}

TEST(RelayLimits, AHeadThatNeverCompletesIsCutOffFromTheAccept) {
  relay::RelayLimits limits = Harness::fast_limits();
  limits.header_timeout = std::chrono::seconds(2);
  Harness h(limits);
  auto port = h.start();
  // Nothing sent, or a head sent a byte at a time that never ends: both close within the
  // limit counted from the accept, not from the first byte.
  RawConnection silent(port);
  RawConnection trickle(port);
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(trickle.send("P"));
  EXPECT_TRUE(silent.closed_by_peer(std::chrono::seconds(5)));
  EXPECT_TRUE(trickle.closed_by_peer(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3200));
}

TEST(RelayLimits, AThrowingRequestGetsTheInternalErrorAndTheConnectionStays) {
  Harness h;
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    (*g)->register_builtin_handler(std::make_shared<ThrowingHandler>());
    ASSERT_TRUE((*g)->register_server(types::McpServerConfig{"thrower-builtin", "Thrower", types::BuiltinTransport{"thrower"},
                                                             std::nullopt, {}, {}, false, std::nullopt}));
  }
  h.start_server("thrower-builtin");
  auto port = h.start();
  auto token = h.issue_token("S1");

  RawConnection c(port);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c.send(post_bytes(port, token, rpc(41 + round, "tools/call", Json{{"name", "blow_up"}}))));
    auto r = c.receive();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":)" + std::to_string(41 + round) +
                          R"(,"error":{"code":-32603,"message":"Internal error"}})");
  }
  ASSERT_TRUE(c.send(post_bytes(port, token, kLimitsInit)));
  EXPECT_EQ(c.receive().json()["result"]["serverInfo"]["name"], "Quorvel MCP Hub");
}

// Lines that never end (a chunk size with an endless extension, an endless trailer), with
// and without a token: the relay holds a bounded part of them, answers or has answered,
// and closes the connection.
TEST(RelayLimits, EndlessChunkLinesAreCutOffWithoutHoldingTheirBytes) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  struct Case {
    const char* name;
    bool with_token;
    std::string start;  // after the head
  };
  const std::vector<Case> cases = {
      {"extension, no token", false, "1;ext="},
      {"trailer, no token", false, "1\r\na\r\n0\r\nX-Trailer: "},
      {"extension, token", true, "1;ext="},
      {"trailer, token", true, "1\r\na\r\n0\r\nX-Trailer: "},
  };
  constexpr std::size_t kFlood = 256u * 1024 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port);
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
    if (c.with_token) head += "X-Quorvel-Token: " + token + "\r\n";
    ASSERT_TRUE(conn.send(head + "\r\n" + c.start));
    // Without a token the refusal comes at once, before the body.
    if (!c.with_token) {
      EXPECT_EQ(conn.receive().status, 401);
    }
    const std::size_t before = resident_bytes();
    const std::size_t sent = flood(conn.fd(), kFlood, 'a');
    const std::size_t grown = resident_bytes() > before ? resident_bytes() - before : 0;
    EXPECT_LE(grown, 64u * 1024 * 1024) << "sent " << sent;
    EXPECT_LT(sent, kFlood);
    EXPECT_TRUE(conn.closed_by_peer(std::chrono::seconds(10)));
  }
  EXPECT_EQ(post(port, token, kLimitsInit).status, 200);
}

// 300 connections that send nothing: an agent that connects after them is served, and
// every ping of its within a second.
TEST(RelayLimits, AnAgentIsServedPastIdleConnectionsThatFillTheCap) {
  // Long enough that no idle connection ends by the head limit while the test runs.
  relay::RelayLimits limits = Harness::fast_limits();
  limits.header_timeout = std::chrono::seconds(120);
  Harness h(limits);
  auto port = h.start();
  auto token = h.issue_token("S1");
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = quorvel::test::connect_loopback(port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SdkAgent agent(port, token);
  ASSERT_TRUE(agent.connected());
  EXPECT_EQ(agent.pings_within_a_second(10), 10);
  // Idle ones gave way, no more than the agent's connections needed.
  EXPECT_GE(count_closed(idle), 300u - peer::kRelayConnections);
  EXPECT_LE(count_closed(idle), 300u - peer::kRelayConnections + 8);
  for (int fd : idle) ::close(fd);
}

// 256 connections that keep sending refused requests (each closed after its answer and
// opened again): an agent is served every time.
TEST(RelayLimits, AnAgentIsServedPastConnectionsThatRepeatRefusedRequests) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  RefusedRequests noise(port, peer::kRelayConnections);
  ASSERT_TRUE(noise.refused(2 * peer::kRelayConnections)) << noise.refusals();
  SdkAgent agent(port, token);
  ASSERT_TRUE(agent.connected());
  EXPECT_EQ(agent.pings_within_a_second(10), 10);
  EXPECT_GT(noise.open(), peer::kRelayConnections / 2);  // the noise went on meanwhile
}

// A token holder's idle kept-alive connections fill the cap: a new agent is still served
// every time; the idle ones give way, the longest idle first, no more than it needed.
TEST(RelayLimits, AnAgentIsServedPastATokenHoldersIdleConnectionsThatFillTheCap) {
  Harness h;
  auto port = h.start();
  auto hog = served_idle(port, h.issue_token("S1"), peer::kRelayConnections);
  ASSERT_EQ(count_closed(fds_of(hog)), 0u);

  SdkAgent agent(port, h.issue_token("S2"));
  ASSERT_TRUE(agent.connected());
  EXPECT_EQ(agent.served_pings(20), 20);

  // The first to go idle gave way first; every one up to the newest closed did too.
  ASSERT_TRUE(hog[0]->closed_by_peer());
  std::size_t newest_closed = 0;
  for (std::size_t i = 0; i < hog.size(); ++i) {
    if (count_closed({hog[i]->fd()}) == 1) newest_closed = i;
  }
  for (std::size_t i = 0; i <= newest_closed; ++i) EXPECT_TRUE(hog[i]->closed_by_peer()) << i;
  EXPECT_LT(newest_closed, 8u);  // as many as the agent's connections took, no more
}

// A tool call waiting for its approval while the cap fills with idle connections, served
// and silent ones, and more keep coming: the waiting call's connection stays and gets
// its answer. Each new one takes the place of one without a request in hand, those without
// a token first, then the longest idle.
TEST(RelayLimits, ACallWaitingForApprovalOutlastsAFloodAtTheCap) {
  Harness h;
  auto port = h.start();
  auto token = h.issue_token("S1");
  RawConnection waiting(port);
  ASSERT_TRUE(waiting.send(post_bytes(port, token, rpc(7, "tools/call", Json{{"name", "note"}}))));
  auto asked = h.next_event(core::events::CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(asked);

  // 255 fill the cap beside the waiting call; 45 more each take the place of the oldest.
  const std::size_t extra = 45;
  auto served = served_idle(port, token, peer::kRelayConnections - 1 + extra);
  for (std::size_t i = 0; i < extra; ++i) EXPECT_TRUE(served[i]->closed_by_peer()) << i;
  // Silent ones: the first takes the place of the next idle one, each later one that of
  // the silent one before it.
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<RawConnection>(port));
    if (i > 0) {
      EXPECT_TRUE(silent[i - 1]->closed_by_peer()) << i;
    }
  }
  EXPECT_TRUE(served[extra]->closed_by_peer());
  EXPECT_EQ(count_closed(fds_of(served, extra + 1)), 0u);
  EXPECT_EQ(count_closed({silent.back()->fd()}), 0u);

  const auto& id = asked->get_if<core::events::CoreEvent::AgentApprovalRequired>()->request_id;
  ASSERT_TRUE(h.respond(id, relay::ApprovalResponse::AllowOnce));
  auto answer = waiting.receive();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"fake:note:{}","type":"text"}],"isError":false}})");
  // Once answered it is idle too, and the newest idle.
  ASSERT_TRUE(waiting.send(post_bytes(port, token, kLimitsInit)));
  EXPECT_EQ(waiting.receive().status, 200);
}

// One session's agent keeps the cap full of requests whose bodies never come (each one
// refused is sent again on a new connection): it holds no more than its share of the cap,
// and another session's agent is served every time.
TEST(RelayLimits, AnAgentIsServedPastAnotherSessionsSlowBodiesAtTheCap) {
  Harness h;
  auto port = h.start();
  const relay::RelayLimits limits = Harness::fast_limits();
  ASSERT_EQ(limits.session_requests, peer::kRelayConnections / 4);
  RefusedRequests hog(port, peer::kRelayConnections, slow_body(h.issue_token("S1")), " 429 ");
  // Past its share every further one is refused; those refused come again.
  ASSERT_TRUE(hog.refused(2 * (peer::kRelayConnections - limits.session_requests))) << hog.refusals();

  SdkAgent agent(port, h.issue_token("S2"));
  ASSERT_TRUE(agent.connected());
  EXPECT_EQ(agent.served_pings(20), 20);
  EXPECT_GT(hog.open(), peer::kRelayConnections / 2);  // the attack went on meanwhile
}

// One session's agent sends a call that asks for approval on every connection up to the
// cap: the user is shown its share of cards, every call past it is refused at once (and
// recorded), another session's agent is served and asked for as usual, and an answered
// card makes room for the next.
TEST(RelayLimits, ASessionsCallsWaitingForApprovalAreBoundedAndAnotherAgentIsServed) {
  Harness h;
  auto port = h.start();
  const std::string hog_token = h.issue_token("S1");
  const std::size_t share = Harness::fast_limits().session_approvals;
  ASSERT_EQ(share, 8u);
  std::vector<std::unique_ptr<RawConnection>> hog;
  std::vector<std::string> cards;
  for (std::size_t i = 0; i < peer::kRelayConnections; ++i) {
    SCOPED_TRACE(i);
    hog.push_back(std::make_unique<RawConnection>(port));
    const int id = 100 + static_cast<int>(i);
    ASSERT_TRUE(hog.back()->send(post_bytes(port, hog_token, rpc(id, "tools/call", Json{{"name", "note"}}))));
    if (i < share) {
      auto asked = h.next_event(core::events::CoreEvent::AgentApprovalRequired::tag);
      ASSERT_TRUE(asked);
      cards.push_back(asked->get_if<core::events::CoreEvent::AgentApprovalRequired>()->request_id);
      continue;
    }
    auto r = hog.back()->receive();
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"error":{"code":-32001,"message":"승인을 기다리는 도구 호출이 너무 많습니다 (최대 8건): note"}})");
  }
  {
    auto op = h.relay.pending_approvals->lock();
    auto pending = h.rt.run(std::move(op));
    EXPECT_EQ(pending->size(), share);
  }
  auto entries = h.audit_entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const core::audit::logger::AuditEntry& e) {
                            return e.event_type == core::audit::logger::AuditEventType::UserDenied &&
                                   e.details == std::optional<std::string>("승인 대기 한도 초과 (8건)");
                          }),
            static_cast<std::ptrdiff_t>(peer::kRelayConnections - share));

  // Another session: served, and its own call asks the user as usual.
  SdkAgent agent(port, h.issue_token("S2"));
  ASSERT_TRUE(agent.connected());
  EXPECT_EQ(agent.served_pings(20), 20);
  ASSERT_TRUE(agent.send(Json{{"tag", "call"}, {"op", "call"}, {"name", "note"}}));
  auto asked = h.next_event(core::events::CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(asked);
  const auto* card = asked->get_if<core::events::CoreEvent::AgentApprovalRequired>();
  EXPECT_EQ(card->session_id, "S2");
  ASSERT_TRUE(h.respond(card->request_id, relay::ApprovalResponse::AllowOnce));
  auto done = agent.read();
  EXPECT_EQ(done["ok"], true) << done.dump();

  // A card the user answers frees its place: the hog's next call is asked for again.
  ASSERT_TRUE(h.respond(cards[0], relay::ApprovalResponse::Deny));
  EXPECT_EQ(hog[0]->receive().status, 200);
  ASSERT_TRUE(hog[0]->send(post_bytes(port, hog_token, rpc(99, "tools/call", Json{{"name", "note"}}))));
  auto again = h.next_event(core::events::CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_if<core::events::CoreEvent::AgentApprovalRequired>()->session_id, "S1");
  cards[0] = again->get_if<core::events::CoreEvent::AgentApprovalRequired>()->request_id;
  // Every card answered, so no call is left waiting when the relay stops.
  for (std::size_t i = 0; i < share; ++i) {
    ASSERT_TRUE(h.respond(cards[i], relay::ApprovalResponse::Deny)) << i;
    EXPECT_EQ(hog[i]->receive().status, 200) << i;
  }
}

// A request whose answer is going out still counts against every bound, but no longer as
// in hand when the kept share is chosen: its agent may already have the answer and send
// its next request on a new connection before the write returns.
TEST(RelayLimits, AnAnswerGoingOutLeavesTheKeptShareToItsSession) {
  auto load = std::make_shared<relay::SessionLoad>();
  const relay::Share share{2, 3, 1};  // 2 a session, 3 in all, the last one kept
  const auto kind = &relay::SessionLoad::Counts::requests;
  relay::SessionSlot a1, b1, a2, a3, c1;
  ASSERT_TRUE(a1.take(load, "A", kind, share));
  ASSERT_TRUE(b1.take(load, "B", kind, share));
  // A has one in hand: the kept place is not A's.
  EXPECT_FALSE(a2.take(load, "A", kind, share));
  EXPECT_EQ(a2.refusal(), peer::Bound::RelayConnections);
  a1.leaving(true);
  ASSERT_TRUE(a2.take(load, "A", kind, share));
  // The leaving one still counts: A is at its share, the relay at its bound.
  EXPECT_FALSE(a3.take(load, "A", kind, share));
  EXPECT_EQ(a3.refusal(), peer::Bound::SessionRequests);
  EXPECT_FALSE(c1.take(load, "C", kind, share));
  EXPECT_EQ(c1.refusal(), peer::Bound::RelayConnections);
  // Its write had to wait for the peer: in hand again, and nothing is counted twice.
  a1.leaving(false);
  a2.release();
  EXPECT_FALSE(a2.take(load, "A", kind, share));
  a1.leaving(true);
  a1.release();
  ASSERT_TRUE(a2.take(load, "A", kind, share));
  ASSERT_TRUE(c1.take(load, "C", kind, share));
  std::lock_guard lk(load->m);
  EXPECT_EQ(load->total.requests.held, 3u);
  EXPECT_EQ(load->by_session["A"].requests.held, 1u);
  EXPECT_EQ(load->by_session["A"].requests.leaving, 0u);
}

// A slot names the bound it met, the session's or the relay's, of its own kind.
TEST(RelayLimits, ARefusedSlotNamesTheBoundItMet) {
  auto load = std::make_shared<relay::SessionLoad>();
  const relay::Share share{1, 2, 0};
  const struct {
    relay::SessionSlot::Kind kind;
    peer::Bound session, relay;
  } cases[] = {
      {&relay::SessionLoad::Counts::requests, peer::Bound::SessionRequests, peer::Bound::RelayConnections},
      {&relay::SessionLoad::Counts::approvals, peer::Bound::SessionApprovals, peer::Bound::RelayApprovals},
  };
  for (const auto& c : cases) {
    relay::SessionSlot a1, a2, b1, c1;
    ASSERT_TRUE(a1.take(load, "A", c.kind, share));
    EXPECT_FALSE(a2.take(load, "A", c.kind, share));
    EXPECT_EQ(a2.refusal(), c.session);
    ASSERT_TRUE(b1.take(load, "B", c.kind, share));
    EXPECT_FALSE(c1.take(load, "C", c.kind, share));
    EXPECT_EQ(c1.refusal(), c.relay);
    // Taken again, a slot forgets its last refusal.
    a1.release();
    ASSERT_TRUE(c1.take(load, "C", c.kind, share));
    EXPECT_FALSE(c1.refusal());
  }
}

// Every refusal over a bound of the relay, as the agent and the audit log see it.
TEST(RelayLimits, ARefusalIsAnsweredByItsBound) {
  const struct {
    peer::Bound bound;
    std::size_t limit;
    relay::Refusal answer;
  } cases[] = {
      {peer::Bound::SessionRequests, 32, {429, 0, "이 세션의 동시 요청이 너무 많습니다", ""}},
      {peer::Bound::RelayConnections, 256, {429, 0, "릴레이의 동시 요청이 너무 많습니다", ""}},
      {peer::Bound::ToolNameBytes, 1024, {200, -32602, "도구 이름이 너무 깁니다 (최대 1024바이트)", ""}},
      {peer::Bound::SessionApprovals, 8,
       {200, -32001, "승인을 기다리는 도구 호출이 너무 많습니다 (최대 8건): note", "승인 대기 한도 초과 (8건)"}},
      {peer::Bound::RelayApprovals, 32,
       {200, -32001, "릴레이 전체에 승인을 기다리는 도구 호출이 너무 많습니다 (최대 32건): note",
        "릴레이 승인 대기 한도 초과 (32건)"}},
  };
  for (const auto& c : cases) {
    const relay::Refusal r = relay::refusal(c.bound, c.limit, "note");
    EXPECT_EQ(r.status, c.answer.status) << c.answer.text;
    EXPECT_EQ(r.code, c.answer.code) << c.answer.text;
    EXPECT_EQ(r.text, c.answer.text);
    EXPECT_EQ(r.details, c.answer.details) << c.answer.text;
  }
}

// Four sessions each send their full share of requests whose bodies never come, the whole
// cap together (each one refused is sent again): the sessions with requests in hand stop
// short of the cap, and an agent with none in hand is served every time.
TEST(RelayLimits, SessionsTogetherLeaveAPlaceForAnAgentWithNothingInHand) {
  Harness h;
  auto port = h.start();
  const relay::RelayLimits limits = Harness::fast_limits();
  const std::size_t sessions = peer::kRelayConnections / limits.session_requests;
  ASSERT_EQ(sessions, 4u);
  std::vector<std::unique_ptr<RefusedRequests>> hogs;
  for (std::size_t i = 0; i < sessions; ++i) {
    hogs.push_back(std::make_unique<RefusedRequests>(port, limits.session_requests,
                                                     slow_body(h.issue_token("H" + std::to_string(i))), " 429 "));
  }
  auto refusals = [&hogs] {
    std::size_t n = 0;
    for (const auto& hog : hogs) n += hog->refusals();
    return n;
  };
  // One session's share of the cap is kept: at least that many are refused, again and again.
  for (int i = 0; i < 200 && refusals() < 2 * limits.session_requests; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(refusals(), 2 * limits.session_requests);

  // A fifth session's first request takes a kept place; its second one is refused as the
  // relay's, not as its own share. (Which of the two comes first is the relay's to say.)
  auto fifth = h.issue_token("H5");
  RawConnection one(port), other(port);
  ASSERT_TRUE(one.send(slow_body(fifth)));
  ASSERT_TRUE(other.send(slow_body(fifth)));
  std::array<pollfd, 2> ready{pollfd{one.fd(), POLLIN, 0}, pollfd{other.fd(), POLLIN, 0}};
  ASSERT_EQ(::poll(ready.data(), ready.size(), 20000), 1);
  RawConnection& second = ready[0].revents != 0 ? one : other;
  RawConnection& first = ready[0].revents != 0 ? other : one;
  auto refused = second.receive();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"릴레이의 동시 요청이 너무 많습니다"})");
  EXPECT_FALSE(first.closed_by_peer(std::chrono::seconds(1)));

  EXPECT_EQ(canary_pings(port, h.issue_token("canary"), 40), 40);
  for (const auto& hog : hogs) EXPECT_GT(hog->open(), limits.session_requests / 2);  // the attack went on
}

// 32 sessions send 8 calls each that ask for approval, in turns: the relay shows the user
// no more cards than its bound, refuses the rest at once (recorded, no card), an agent
// with nothing in hand is served, and a place freed goes to a session with no card
// before one that has one.
TEST(RelayLimits, CallsWaitingForApprovalAreBoundedAcrossSessions) {
  Harness h;
  auto port = h.start();
  const relay::RelayLimits limits = Harness::fast_limits();
  ASSERT_EQ(limits.relay_approvals, 32u);
  const std::size_t sessions = 32, calls = limits.session_approvals;
  std::vector<std::string> tokens;
  for (std::size_t s = 0; s < sessions; ++s) tokens.push_back(h.issue_token("A" + std::to_string(s)));
  const auto refusal = [](int id, const std::string& tool) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"error":{"code":-32001,"message":"릴레이 전체에 승인을 기다리는 도구 호출이 너무 많습니다 (최대 32건): )" +
           tool + R"("}})";
  };
  std::vector<std::unique_ptr<RawConnection>> conns;
  std::vector<std::string> cards;
  for (std::size_t j = 0; j < calls; ++j) {
    for (std::size_t s = 0; s < sessions; ++s) {
      SCOPED_TRACE(std::to_string(j) + "/" + std::to_string(s));
      const int id = static_cast<int>(j * 100 + s);
      conns.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(conns.back()->send(post_bytes(port, tokens[s], rpc(id, "tools/call", Json{{"name", "note"}}))));
      if (j == 0) {
        auto asked = h.next_event(core::events::CoreEvent::AgentApprovalRequired::tag);
        ASSERT_TRUE(asked);
        cards.push_back(asked->get_if<core::events::CoreEvent::AgentApprovalRequired>()->request_id);
        continue;
      }
      auto r = conns.back()->receive();
      ASSERT_EQ(r.status, 200);
      ASSERT_EQ(r.body, refusal(id, "note"));
    }
  }
  {
    auto op = h.relay.pending_approvals->lock();
    auto pending = h.rt.run(std::move(op));
    EXPECT_EQ(pending->size(), limits.relay_approvals);
  }
  auto entries = h.audit_entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const core::audit::logger::AuditEntry& e) {
                            return e.event_type == core::audit::logger::AuditEventType::UserDenied &&
                                   e.details == std::optional<std::string>("릴레이 승인 대기 한도 초과 (32건)");
                          }),
            static_cast<std::ptrdiff_t>(sessions * (calls - 1)));
  EXPECT_FALSE(h.next_event(core::events::CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));

  const std::string canary = h.issue_token("canary");
  EXPECT_EQ(canary_pings(port, canary, 40), 40);
  // At the bound the canary's call is refused too; once a card is answered, the freed
  // place is kept from a session that still has one and goes to the canary.
  RawConnection agent(port);
  ASSERT_TRUE(agent.send(post_bytes(port, canary, rpc(7, "tools/call", Json{{"name", "stamp"}}))));
  EXPECT_EQ(agent.receive().body, refusal(7, "stamp"));
  ASSERT_TRUE(h.respond(cards[0], relay::ApprovalResponse::Deny));
  EXPECT_EQ(conns[0]->receive().status, 200);
  RawConnection busy(port);
  ASSERT_TRUE(busy.send(post_bytes(port, tokens[1], rpc(8, "tools/call", Json{{"name", "note"}}))));
  EXPECT_EQ(busy.receive().body, refusal(8, "note"));
  ASSERT_TRUE(agent.send(post_bytes(port, canary, rpc(9, "tools/call", Json{{"name", "stamp"}}))));
  auto asked = h.next_event(core::events::CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->get_if<core::events::CoreEvent::AgentApprovalRequired>()->session_id, "canary");
  cards[0] = asked->get_if<core::events::CoreEvent::AgentApprovalRequired>()->request_id;
  for (std::size_t s = 0; s < sessions; ++s) ASSERT_TRUE(h.respond(cards[s], relay::ApprovalResponse::Deny)) << s;
  EXPECT_EQ(agent.receive().status, 200);
}

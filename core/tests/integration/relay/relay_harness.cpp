/*
 * Talks to a relay over real loopback sockets and reaches into the state it shares with the tests.
 * The client half sends exact bytes and parses replies by hand, holding surplus bytes so that one
 * connection can carry several exchanges. The harness half builds the registry, policy, bridge and
 * audit log, hands them to the relay on start, and runs short coroutines that lock one of them to
 * read or change it. The relay has to be started before tokens are issued or approvals answered,
 * because both go through tables reached from the relay.
 */
#include "relay_harness.hpp"

#include "support/loopback_socket.hpp"

#include "util/random.hpp"
#include "util/timeout.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace relay_test {

using core::util::Locked;

RawConnection::RawConnection(std::uint16_t port) : fd_(quorvel::test::connect_loopback(port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  std::size_t off = 0;
  while (off < bytes.size()) {
    // The kernel may take only part of the bytes, so `off` marks where the next call resumes.
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Reads more bytes into `buf`; false on EOF, error or time-out.
bool read_more(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so an interrupted poll does not lengthen the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remainder under one millisecond truncates to 0 and counts as expired. This also keeps a
    // negative value from poll, which would take it as no time limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

RawResponse RawConnection::receive(std::chrono::seconds limit, bool head_only) {
  RawResponse out;
  if (fd_ < 0) return out;
  // One deadline covers both head and body, so a slow head leaves less time for the body.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t head_end;
  // The buffer is searched before the socket is read: a reply that arrived together with the
  // previous one is found here without waiting.
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd_, pending_, deadline)) return out;
  }
  std::string head = pending_.substr(0, head_end);
  // The extra 4 drops the blank line, leaving `pending_` at the first body byte.
  pending_.erase(0, head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after the eight-character version and a
  // space, giving 200.
  out.status = std::atoi(status_line.substr(9, 3).c_str());
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    // The last header has no line ending of its own, since the head was cut just before the blank
    // line.
    if (e == std::string::npos) e = head.size();
    std::string l = head.substr(pos, e - pos);
    auto colon = l.find(':');
    std::string value = l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Repeated headers each keep an entry in the multimap. "Content-Length: 12" is stored as
    // "content-length" with "12".
    out.headers.emplace(lower(l.substr(0, colon)), value);
    pos = e + 2;
  }
  if (head_only) return out;
  // Without a Content-Length the body is taken as empty, and the reply is returned at once.
  std::size_t length = std::stoul(out.header("content-length").empty() ? "0" : out.header("content-length"));
  while (pending_.size() < length) {
    if (!read_more(fd_, pending_, deadline)) {
      // A body cut short is reported as status 0, although the headers already parsed stay in the
      // result.
      out.status = 0;
      return out;
    }
  }
  out.body = pending_.substr(0, length);
  // Only this body is removed; bytes after it begin the next reply.
  pending_.erase(0, length);
  return out;
}

// Bytes that arrive while waiting are read and thrown away, so a reply still wanted must be
// received first.
bool RawConnection::closed_by_peer(std::chrono::seconds limit) {
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

RawResponse roundtrip(std::uint16_t port, const std::string& bytes) {
  RawConnection c(port);
  if (!c.send(bytes)) return {};
  return c.receive();
}

// `extra_headers` goes in verbatim, so each header in it must bring its own "\r\n". An empty token
// leaves the token header out altogether, and Content-Length is the byte count of the body, 2 for
// "{}".
std::string post_bytes(std::uint16_t port, const std::string& token, const std::string& body,
                       const std::string& extra_headers, const std::string& path) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!token.empty()) r += "X-Quorvel-Token: " + token + "\r\n";
  r += "Content-Type: application/json\r\n" + extra_headers;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

RawResponse post(std::uint16_t port, const std::string& token, const std::string& body,
                 const std::string& extra_headers) {
  return roundtrip(port, post_bytes(port, token, body, extra_headers));
}

std::string rpc(const Json& id, const std::string& method, const std::optional<Json>& params) {
  Json j{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Without params the key is absent rather than null.
  if (params) j["params"] = *params;
  return j.dump();
}

// Members are built in the order the class declares them: the bus before its subscription, the
// runner before the registry that uses its executor, the temporary directory before the audit log
// inside it.
Harness::Harness(relay::RelayLimits limits, bool with_fake, core::mcp::client::ClientOptions options)
    : events(bus.subscribe()),
      registry(std::make_shared<Locked<core::mcp::registry::McpRegistry>>(rt.executor(), std::move(options))),
      policy(std::make_shared<Locked<core::policy::engine::PolicyEngine>>(
          std::vector<core::policy::types::PolicyRule>{}, core::policy::types::PolicyDecision::Ask)),
      bridge(std::make_shared<Locked<core::bridge::manager::AgentBridgeManager>>()),
      audit(std::make_shared<Locked<core::audit::logger::AuditLogger>>(
          core::audit::logger::AuditLogger::load_from_file(10000, tmp.path() / "audit.log"))),
      relay(0, limits) {
  if (with_fake) {
    fake = std::make_shared<FakeHandler>();
    auto guard = registry->try_lock();
    (*guard)->register_builtin_handler(fake);
    EXPECT_TRUE((*guard)->register_server(types::McpServerConfig{"fake-builtin", "Fake", types::BuiltinTransport{"fake"},
                                                                 std::nullopt, {}, {}, false, std::nullopt}));
    // Released before the start below, whose coroutine locks the same registry.
    guard->unlock();
    start_server("fake-builtin");
  }
}

Harness::~Harness() {
  relay.stop();
  // Servers (child processes) stop with the registry; give running tasks a moment to end.
  auto stop_all = [](relay::SharedRegistry reg) -> asio::awaitable<void> {
    auto op = reg->lock();
    auto g = co_await std::move(op);
    for (const auto& c : g->configs()) {
      if (g->is_server_running(c.id)) {
        auto s = g->stop_server(c.id);
        (void)co_await std::move(s);
      }
    }
  };
  // Destructors are noexcept by default, so an exception escaping here, say from the run, would
  // terminate the test process.
  try {
    rt.run(stop_all(registry), std::chrono::seconds(30));
  } catch (...) {
  }
}

void Harness::start_server(const std::string& id) {
  // The lambda captures nothing and takes its arguments by value: the coroutine frame then owns
  // the copies, whereas captures would stay in the lambda object. The other coroutines here follow
  // the same pattern.
  auto go = [](relay::SharedRegistry reg, std::string id) -> asio::awaitable<std::string> {
    auto op = reg->lock();
    auto g = co_await std::move(op);
    auto s = g->start_server(id);
    auto r = co_await std::move(s);
    co_return r ? std::string("ok") : r.error().display();
  };
  // A failed ASSERT returns from this function only; the caller carries on, with the error text in
  // the report.
  ASSERT_EQ(rt.run(go(registry, id), std::chrono::seconds(60)), "ok");
}

std::uint16_t Harness::start() {
  auto r = rt.run(relay.start(registry, bus.sender(), policy, bridge, audit));
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  // A failed start leaves the port at 0.
  port = r ? *r : 0;
  return port;
}

std::string Harness::issue_token(const std::string& session_id) {
  std::string token = core::util::generate_session_token();
  auto put = [](std::shared_ptr<relay::TokenTable> t, std::string token, std::string session) -> asio::awaitable<void> {
    auto op = t->lock();
    auto g = co_await std::move(op);
    (*g)[token] = relay::TokenEntry{session, relay::now_iso(), false};
  };
  EXPECT_TRUE(relay.session_tokens);
  if (relay.session_tokens) rt.run(put(relay.session_tokens, token, session_id));
  return token;
}

bool Harness::respond(const std::string& request_id, relay::ApprovalResponse answer) {
  if (!relay.pending_approvals) return false;
  auto go = [](std::shared_ptr<relay::PendingApprovals> map, std::string id,
               relay::ApprovalResponse a) -> asio::awaitable<bool> {
    auto op = map->lock();
    auto g = co_await std::move(op);
    auto it = g->find(id);
    if (it == g->end()) co_return false;
    // The entry is taken out of the map before the answer is sent, so a second answer under the
    // same id finds nothing and returns false.
    auto entry = std::move(it->second);
    g->erase(it);
    entry.tx.send(a);
    co_return true;
  };
  return rt.run(go(relay.pending_approvals, request_id, answer));
}

// Events with other tags are consumed and dropped while waiting. If B is published before A,
// waiting for A first loses B. The result is empty both on time-out and when the bus has closed.
std::optional<core::events::CoreEvent> Harness::next_event(std::size_t tag, std::chrono::seconds limit) {
  auto go = [](core::events::EventReceiver* rx, std::size_t tag) -> asio::awaitable<std::optional<core::events::CoreEvent>> {
    for (;;) {
      auto r = co_await rx->recv();
      if (auto* ev = std::get_if<0>(&r)) {
        if ((*ev)->tag() == tag) co_return **ev;
        continue;
      }
      if (std::holds_alternative<core::util::Closed>(r)) co_return std::nullopt;
    }
  };
  auto timed = [](core::events::EventReceiver* rx, std::size_t tag, std::chrono::seconds limit,
                  decltype(go) g) -> asio::awaitable<std::optional<core::events::CoreEvent>> {
    auto op = core::util::with_timeout(limit, g(rx, tag));
    auto r = co_await std::move(op);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  };
  // The outer limit is five seconds longer, 25 for the default 20, so that the inner time-out can
  // end the wait first and yield an empty result.
  return rt.run(timed(&events, tag, limit, go), limit + std::chrono::seconds(5));
}

std::vector<core::audit::logger::AuditEntry> Harness::audit_entries() {
  auto go = [](relay::SharedAudit a) -> asio::awaitable<std::vector<core::audit::logger::AuditEntry>> {
    auto op = a->lock();
    auto g = co_await std::move(op);
    // Copied while the lock is held, so the caller's list does not change as the relay logs more.
    co_return std::vector<core::audit::logger::AuditEntry>(g->entries().begin(), g->entries().end());
  };
  return rt.run(go(audit));
}

std::optional<core::bridge::types::AgentRequest> Harness::agent_request(const std::string& id) {
  auto go = [](relay::SharedBridge b, std::string id) -> asio::awaitable<std::optional<core::bridge::types::AgentRequest>> {
    auto op = b->lock();
    auto g = co_await std::move(op);
    co_return g->get(id);
  };
  return rt.run(go(bridge, id));
}

}  // namespace relay_test

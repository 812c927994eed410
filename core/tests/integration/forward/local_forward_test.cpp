// Local port forwards of a real session actor through the loopback sshd to Python's
// HTTP server: the bound port serves, a busy port and a refused channel fail as they
// should, and closing the forward or ending the session releases the port and ends
// its connections.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "fixtures/sshd.hpp"
#include "fixtures/sshd_test.hpp"
#include "integration/forward/forward_harness.hpp"
#include "portforward/port_forward.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvel::core;
using quorvel::test::ForwardWatch;
using quorvel::test::Sshd;
using session::SessionCommand;
using Tag = events::CoreEvent;

int loopback_socket(uint16_t port, bool listen_here, uint16_t* bound = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = listen_here ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0
                              : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

bool write_all_fd(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Echoes one connection's bytes back until its end, then half-closes.
class EchoPeer {
 public:
  EchoPeer() : fd_(loopback_socket(0, true, &port_)) {
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::vector<char> buf(100000);  // not a multiple of the proxy's chunks
      for (;;) {
        const ssize_t r = ::read(c, buf.data(), buf.size());
        if (r <= 0 || !write_all_fd(c, buf.data(), static_cast<size_t>(r))) break;
      }
      ::shutdown(c, SHUT_WR);
      char rest;
      while (::read(c, &rest, 1) > 0) {
      }
      ::close(c);
    });
  }
  ~EchoPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

class LocalForwardTest : public quorvel::test::SharedSshdTest<LocalForwardTest> {
 protected:
  void SetUp() override {
    SharedSshdTest::SetUp();
    if (IsSkipped()) return;
    ssh::ConnectPlan p;
    p.host = "127.0.0.1";
    p.port = port();
    p.username = Sshd::user();
    p.auth = quorvel::test::ssh_password();
    p.cols = 80;
    p.rows = 24;
    auto tx = runner_.run(quorvel::test::start_ssh_actor(std::move(p), opts(), std::nullopt, bus_.sender()));
    ASSERT_TRUE(tx) << tx.error();
    tx_ = std::move(*tx);
  }

  // Ends the session and waits for its listeners to end, so no task outlives the runner.
  void TearDown() override {
    if (!tx_) return;
    SessionCommand c = SessionCommand::Close{};
    (void)runner_.run(tx_.send(std::move(c)));
    for (const auto& id : open_) EXPECT_TRUE(closed_event(id)) << id;
  }

  void send(SessionCommand c) {
    auto sent = runner_.run(tx_.send(std::move(c)));
    ASSERT_TRUE(sent) << sent.error();
  }
  // Sends CreateForward and waits for its first event.
  std::optional<events::CoreEvent> create(const std::string& id, uint16_t local, uint16_t remote,
                                       std::shared_ptr<portforward::StopSignal> stop = nullptr,
                                       std::vector<uint16_t> fallback = {}) {
    SessionCommand::CreateForward c{id, "127.0.0.1", local, remote, std::move(fallback), std::move(stop)};
    send(std::move(c));
    auto e = first_event(id);
    if (e && e->get_if<Tag::ForwardCreated>()) open_.push_back(id);
    return e;
  }
  std::optional<events::CoreEvent> first_event(const std::string& id) {
    return runner_.run(first_of(&watch_, id));
  }
  static asio::awaitable<std::optional<events::CoreEvent>> first_of(ForwardWatch* w, std::string id) {
    std::vector<std::size_t> tags{Tag::ForwardCreated::tag, Tag::ForwardError::tag};
    co_return co_await w->next(std::move(id), std::move(tags));
  }
  bool closed_event(const std::string& id) {
    auto e = runner_.run(watch_.next(id, {Tag::ForwardClosed::tag}));
    if (e) std::erase(open_, id);
    return e.has_value();
  }

  quorvel::test::AsyncRunner runner_{2};
  events::EventBus bus_;
  ForwardWatch watch_{bus_};
  session::CommandSender tx_;
  std::vector<std::string> open_;  // forwards whose listener still runs
};

TEST_F(LocalForwardTest, PortZeroServesTheRemoteServiceAndCloseReleasesThePort) {
  quorvel::test::PythonHttpServer http;
  portforward::PortForwardManager manager;
  auto stop = manager.register_forward(
      portforward::PortForwardInfo::make("f-1", "ssh-1", 0, "127.0.0.1", http.port(), portforward::ForwardPolicy::RandomEphemeral));

  auto created = create("f-1", 0, http.port(), stop);
  ASSERT_TRUE(created);
  auto* c = created->get_if<Tag::ForwardCreated>();
  ASSERT_TRUE(c) << "not created";
  ASSERT_NE(c->local_port, 0);
  EXPECT_EQ(c->suggested_url, "http://127.0.0.1:" + std::to_string(c->local_port));
  EXPECT_EQ(c->remote_port, http.port());
  // The record keeps the port chosen at creation.
  EXPECT_EQ(manager.find("f-1")->suggested_url, "http://127.0.0.1:0");

  for (int i = 0; i < 2; ++i) EXPECT_EQ(quorvel::test::curl_status(c->suggested_url + "/"), "200");
  // An open connection through the forward ends with it.
  quorvel::test::HeldConnection held(c->local_port);
  ASSERT_TRUE(held.connected());
  EXPECT_FALSE(held.closed_by_peer(std::chrono::seconds(1)));

  manager.close("f-1");
  EXPECT_TRUE(closed_event("f-1"));
  EXPECT_TRUE(held.closed_by_peer(std::chrono::seconds(20)));
  EXPECT_TRUE(quorvel::test::connect_refused(c->local_port));
  EXPECT_EQ(manager.find("f-1")->status.kind(), portforward::PortForwardStatus::Kind::Closed);
}

TEST_F(LocalForwardTest, BusyPortGivesTheBindError) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t busy = ntohs(a.sin_port);

  auto e = create("f-busy", busy, 80);
  ::close(fd);
  ASSERT_TRUE(e);
  auto* err = e->get_if<Tag::ForwardError>();
  ASSERT_TRUE(err) << "no error event";
  EXPECT_EQ(err->error, "포트 바인딩 실패: Address already in use");
  EXPECT_EQ(err->session_id, "ssh-1");
}

// A listener on the loopback port the kernel picked; closed on destruction.
struct BusyPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  BusyPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd); }
};

TEST_F(LocalForwardTest, TakenPortFallsBackToTheNextFreeCandidate) {
  quorvel::test::PythonHttpServer http;
  BusyPort first, second;
  ASSERT_NE(first.port, 0);
  ASSERT_NE(second.port, 0);
  // Held: the forward's listener (SO_REUSEADDR) can take it, nothing else.
  const quorvel::test::PortHold free_hold;
  const uint16_t free = free_hold.port();

  auto e = create("f-next", first.port, http.port(), nullptr, {second.port, free});
  ASSERT_TRUE(e);
  auto* c = e->get_if<Tag::ForwardCreated>();
  ASSERT_TRUE(c) << "not created";
  EXPECT_EQ(c->local_port, free);
  EXPECT_EQ(c->suggested_url, "http://127.0.0.1:" + std::to_string(free));
  EXPECT_EQ(quorvel::test::curl_status(c->suggested_url + "/"), "200");

  // All candidates taken: the last bind error.
  auto none = create("f-none", first.port, 80, nullptr, {second.port});
  ASSERT_TRUE(none);
  auto* err = none->get_if<Tag::ForwardError>();
  ASSERT_TRUE(err) << "no error event";
  EXPECT_EQ(err->error, "포트 바인딩 실패: Address already in use");
}

TEST_F(LocalForwardTest, RefusedChannelClosesOnlyThatConnection) {
  quorvel::test::LogCapture cap({"quorvel_core::session::actor"});
  quorvel::test::PortHold later_hold;
  const uint16_t later = later_hold.port();
  auto created = create("f-2", 0, later);
  ASSERT_TRUE(created);
  auto* c = created->get_if<Tag::ForwardCreated>();
  ASSERT_TRUE(c);
  {
    // Nothing listens on the remote side yet: the server refuses the channel.
    quorvel::test::HeldConnection first(c->local_port);
    ASSERT_TRUE(first.connected());
    EXPECT_TRUE(first.closed_by_peer(std::chrono::seconds(20)));
  }
  EXPECT_EQ(cap.matching({"ERROR quorvel_core::session::actor: SSH direct-tcpip 채널 오픈 실패: ", "forward_id=f-2"}).size(),
            1u);
  // The forward goes on: once the service is up, the next connection reaches it.
  quorvel::test::PythonHttpServer http(std::move(later_hold));
  EXPECT_EQ(quorvel::test::curl_status(c->suggested_url + "/index.html"), "200");
  EXPECT_TRUE(cap.contains("INFO quorvel_core::session::actor: SSH direct-tcpip 채널 오픈 성공, 프록시 시작 forward_id=f-2 remote=127.0.0.1:" +
                           std::to_string(later)));
}

TEST_F(LocalForwardTest, EndOfTheSessionStopsItsForwards) {
  quorvel::test::PythonHttpServer http;
  auto a = create("f-a", 0, http.port());
  auto b = create("f-b", 0, http.port());
  ASSERT_TRUE(a && a->get_if<Tag::ForwardCreated>());
  ASSERT_TRUE(b && b->get_if<Tag::ForwardCreated>());
  const uint16_t pa = a->get_if<Tag::ForwardCreated>()->local_port;
  const uint16_t pb = b->get_if<Tag::ForwardCreated>()->local_port;
  // Two forwards share the actor's queue; both serve.
  EXPECT_EQ(quorvel::test::curl_status("http://127.0.0.1:" + std::to_string(pa) + "/"), "200");
  EXPECT_EQ(quorvel::test::curl_status("http://127.0.0.1:" + std::to_string(pb) + "/"), "200");

  send(SessionCommand::Close{});
  EXPECT_TRUE(closed_event("f-a"));
  EXPECT_TRUE(closed_event("f-b"));
  EXPECT_TRUE(quorvel::test::connect_refused(pa));
  EXPECT_TRUE(quorvel::test::connect_refused(pb));
}

// Far more than the channel window and than one uninterrupted run of the proxy, written
// in one go by a sender faster than the connection: every byte comes back in order, and
// the half-close reaches the peer only after them.
TEST_F(LocalForwardTest, BulkDataCrossesBothWaysIntactAndTheHalfCloseComesLast) {
  EchoPeer echo;
  auto created = create("f-bulk", 0, echo.port());
  ASSERT_TRUE(created);
  auto* c = created->get_if<Tag::ForwardCreated>();
  ASSERT_TRUE(c);
  const int fd = loopback_socket(c->local_port, false);
  ASSERT_GE(fd, 0);

  std::vector<char> sent(6u << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131u) ^ (i >> 13));
  bool wrote = false;
  std::thread writer([&] {
    wrote = write_all_fd(fd, sent.data(), sent.size());
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> got;
  got.reserve(sent.size());
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r <= 0) break;
    got.insert(got.end(), buf.data(), buf.data() + r);
  }
  writer.join();
  ::close(fd);
  EXPECT_TRUE(wrote);
  ASSERT_EQ(got.size(), sent.size());
  size_t first_diff = 0;
  while (first_diff < sent.size() && got[first_diff] == sent[first_diff]) ++first_diff;
  EXPECT_EQ(first_diff, sent.size()) << "first differing byte";
}

}  // namespace

// SSH sessions through the test host against the loopback sshd: the status events, the
// first-seen host key, the login and connection failures.
#include "fixtures/process.hpp"
#include "session_host.hpp"
#include "ssh/known_hosts.hpp"
#include "sshd_suite.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <thread>

namespace quorvel::test::sesscmds {
namespace {

using SshSession = SshdSuite;

std::vector<std::string> statuses(const SessionHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.events_named("session:status")) out.push_back(e.payload["status"].get<std::string>());
  return out;
}

// What a session leaves behind: the host's descriptors and connections to the server,
// and the server's processes for connections.
struct Held {
  int descriptors = 0;
  std::vector<std::string> connections;
  std::size_t server_processes = 0;
};

std::ostream& operator<<(std::ostream& os, const Held& h) {
  os << "descriptors " << h.descriptors << ", connections [";
  for (const auto& c : h.connections) os << ' ' << c;
  return os << " ], server session processes " << h.server_processes;
}

// The server ends a connection's processes once the client has gone: waited for, for at
// most `limit`, then counted as they are.
Held held(const SessionHost& host, const Sshd& sshd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!quorvel::test::descendants(sshd.pid()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Held{quorvel::test::open_descriptors(host.pid()), quorvel::test::tcp_connections_to(host.pid(), sshd.port()),
              quorvel::test::descendants(sshd.pid()).size()};
}

std::string open_session(SessionHost& host, const json& request) {
  json id = host.value("create_session", request);
  if (!id.is_string()) return {};
  const std::string sid = id.get<std::string>();
  EXPECT_TRUE(host.value("session_write", {{"sessionId", sid}, {"data", bytes_of("echo up-$((6*7))\n")}}).is_null());
  EXPECT_TRUE(host.wait_output(sid, "up-42")) << host.output(sid);
  return sid;
}

// However a session ends (closed, a failed login at any step, its shell's exit, a lost
// connection that is not reconnected), its channel, SSH session and socket go with it:
// the host is back at the descriptors it held before, holds no connection to the
// server, and the server has no process left for it.
TEST_F(SshSession, EveryEndOfASessionLetsGoOfItsConnection) {
  SessionHost host;
  std::cout << "at start: " << held(host, *sshd_) << "\n";
  // The first session stores the host key and starts what stays (threads, files).
  const std::string first = open_session(host, login_request(sshd_->port()));
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(host.value("close_session", {{"sessionId", first}}).is_null());
  ASSERT_TRUE(host.wait_status(first, "Closed"));
  const Held before = held(host, *sshd_);
  std::cout << "before: " << before << "\n";
  EXPECT_EQ(before.connections, std::vector<std::string>{});
  EXPECT_EQ(before.server_processes, 0u);
  auto expect_released = [&](const char* step) {
    const Held now = held(host, *sshd_);
    std::cout << step << ": " << now << "\n";
    EXPECT_EQ(now.connections, std::vector<std::string>{}) << step;
    EXPECT_EQ(now.descriptors, before.descriptors) << step;
    EXPECT_EQ(now.server_processes, 0u) << step;
  };

  const std::string closed = open_session(host, login_request(sshd_->port()));
  ASSERT_FALSE(closed.empty());
  EXPECT_TRUE(host.value("close_session", {{"sessionId", closed}}).is_null());
  ASSERT_TRUE(host.wait_status(closed, "Closed"));
  expect_released("closed");

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host.error("create_session", login_request(sshd_->port(), "not-the-password")),
              "인증 실패: 사용자 이름 또는 비밀번호가 올바르지 않습니다");
  }
  expect_released("three wrong passwords");

  {
    const auto known = host.home() / ".quorvel" / "known_hosts.json";
    auto store = quorvel::core::ssh::KnownHostsStore::load_from(known);
    store.add_host("127.0.0.1", sshd_->port(), "ssh-ed25519", sshd_->host_key_base64(Sshd::HostKey::Ecdsa));
    ASSERT_TRUE(store.save());
    EXPECT_NE(host.error("create_session", login_request(sshd_->port())).find("호스트 키"), std::string::npos);
    expect_released("changed host key");
    store.add_host("127.0.0.1", sshd_->port(), "ssh-ed25519", sshd_->host_key_base64(Sshd::HostKey::Ed25519));
    ASSERT_TRUE(store.save());
  }

  const std::string exited = open_session(host, login_request(sshd_->port()));
  ASSERT_FALSE(exited.empty());
  EXPECT_TRUE(host.value("session_write", {{"sessionId", exited}, {"data", bytes_of("exit\n")}}).is_null());
  ASSERT_TRUE(host.wait_status(exited, "Exited (code: 0)"));
  expect_released("shell exited");
  EXPECT_TRUE(host.value("close_session", {{"sessionId", exited}}).is_null());
  expect_released("shell exited, then closed");

  // The server's end of the connection goes; the session waits to reconnect and is
  // closed meanwhile.
  const std::string lost = open_session(host, login_request(sshd_->port()));
  ASSERT_FALSE(lost.empty());
  for (pid_t p : quorvel::test::descendants(sshd_->pid())) ::kill(p, SIGKILL);
  ASSERT_TRUE(host.wait_status(lost, "Reconnecting (1/5)"));
  EXPECT_TRUE(host.value("close_session", {{"sessionId", lost}}).is_null());
  ASSERT_TRUE(host.wait_status(lost, "Disconnected"));
  expect_released("lost, not reconnected");
}

// The list's status of a session is the one the session reported last: an exited
// shell or a connection waiting to be made again is not listed as running once another
// session opens.
TEST_F(SshSession, TheListShowsTheStatusTheSessionReportedLast) {
  SessionHost host;
  auto listed_status = [&](const std::string& sid) {
    for (const auto& s : host.value("list_sessions")) {
      if (s["id"] == sid) return s["status"];
    }
    return json();
  };
  const std::string exited = open_session(host, login_request(sshd_->port()));
  ASSERT_FALSE(exited.empty());
  EXPECT_TRUE(host.value("session_write", {{"sessionId", exited}, {"data", bytes_of("exit 3\n")}}).is_null());
  ASSERT_TRUE(host.wait_status(exited, "Exited (code: 3)"));
  EXPECT_EQ(listed_status(exited), "Exited (code: 3)");

  const std::string lost = open_session(host, login_request(sshd_->port()));
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(listed_status(exited), "Exited (code: 3)");
  EXPECT_EQ(listed_status(lost), "Running");
  for (pid_t p : quorvel::test::descendants(sshd_->pid())) ::kill(p, SIGKILL);
  ASSERT_TRUE(host.wait_status(lost, "Reconnecting (1/5)"));
  // Reconnecting: listed so (unless it is back already).
  const json during = listed_status(lost);
  EXPECT_TRUE(during == "Reconnecting (1/5)" || during == "Running") << during;
  // The notice follows the new "Running".
  ASSERT_TRUE(host.wait_output(lost, "[재연결 성공]"));
  EXPECT_EQ(listed_status(lost), "Running");
  EXPECT_EQ(listed_status(exited), "Exited (code: 3)");

  EXPECT_TRUE(host.value("close_session", {{"sessionId", exited}}).is_null());
  EXPECT_EQ(listed_status(exited), json());
}

TEST_F(SshSession, PasswordLoginRunsAndAnnouncesTheNewHostKeyOnce) {
  SessionHost host;
  json id = host.value("create_session", login_request(sshd_->port()));
  ASSERT_TRUE(id.is_string());
  const std::string sid = id.get<std::string>();
  EXPECT_EQ(statuses(host), (std::vector<std::string>{"Connecting", "Running"}));
  auto keys = host.events_named("session:host_key_new");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].payload["session_id"], sid);
  EXPECT_EQ(keys[0].payload["host"], "127.0.0.1");
  EXPECT_EQ(keys[0].payload["port"], sshd_->port());
  EXPECT_FALSE(keys[0].payload["key_type"].get<std::string>().empty());
  EXPECT_FALSE(keys[0].payload["fingerprint"].get<std::string>().empty());
  EXPECT_EQ(keys[0].payload.size(), 5u);

  EXPECT_TRUE(host.value("session_write", {{"sessionId", sid}, {"data", bytes_of("echo ok-$((40+2))\n")}}).is_null());
  EXPECT_TRUE(host.wait_output(sid, "ok-42")) << host.output(sid);
  auto list = host.value("list_sessions");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], json({{"id", sid}, {"kind", "ssh"}, {"host", "127.0.0.1"}, {"port", sshd_->port()},
                           {"username", Sshd::user()}, {"status", "Running"}}));

  // The key is stored now: a second session announces nothing.
  json second = host.value("create_session", login_request(sshd_->port()));
  ASSERT_TRUE(second.is_string());
  EXPECT_EQ(host.events_named("session:host_key_new").size(), 1u);

  EXPECT_TRUE(host.value("close_session", {{"sessionId", sid}}).is_null());
  EXPECT_TRUE(host.wait_status(sid, "Closed"));
  EXPECT_EQ(host.error("session_write", {{"sessionId", sid}, {"data", json::array()}}), "Session not found: " + sid);
}

TEST_F(SshSession, WrongPasswordFailsAndTheSessionLeavesTheList) {
  SessionHost host;
  const std::string text = "인증 실패: 사용자 이름 또는 비밀번호가 올바르지 않습니다";
  EXPECT_EQ(host.error("create_session", login_request(sshd_->port(), "not-the-password")), text);
  // Gone by the time the command answers, its failure told by the status event before.
  EXPECT_EQ(host.value("list_sessions"), json::array());
  EXPECT_EQ(statuses(host), (std::vector<std::string>{"Connecting", "Failed: " + text}));
}

TEST_F(SshSession, RefusedPortNamesHostAndPort) {
  const PortHold hold;
  const uint16_t port = hold.port();

  SessionHost host;
  const std::string text = "서버에 연결할 수 없습니다: 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(host.error("create_session", login_request(port)), text);
  EXPECT_EQ(host.value("list_sessions"), json::array());
  EXPECT_EQ(statuses(host), (std::vector<std::string>{"Connecting", "Failed: " + text}));
  EXPECT_TRUE(host.events_named("session:host_key_new").empty());
}

TEST_F(SshSession, UnknownGatewayIdConnectsDirectly) {
  SessionHost host;
  json req = login_request(sshd_->port());
  req["request"]["gateway_id"] = "no-such-gateway";
  req["request"]["cols"] = 100;
  req["request"]["rows"] = 30;
  json id = host.value("create_session", req);
  ASSERT_TRUE(id.is_string());
  EXPECT_TRUE(host.value("session_write", {{"sessionId", id}, {"data", bytes_of("stty size\n")}}).is_null());
  EXPECT_TRUE(host.wait_output(id.get<std::string>(), "30 100"));
}

TEST_F(SshSession, ResizeIsBroughtIntoTerminalRange) {
  SessionHost host;
  json id = host.value("create_session", login_request(sshd_->port()));
  ASSERT_TRUE(id.is_string());
  const std::string sid = id.get<std::string>();
  // A window-change carries 32-bit sizes; the remote PTY keeps only 16 bits of each.
  EXPECT_TRUE(host.value("session_resize", {{"sessionId", sid}, {"cols", 0}, {"rows", 70000}}).is_null());
  EXPECT_TRUE(host.value("session_write", {{"sessionId", sid}, {"data", bytes_of("stty size; echo end-$((1+1))\n")}}).is_null());
  ASSERT_TRUE(host.wait_output(sid, "end-2")) << host.output(sid);
  EXPECT_NE(host.output(sid).find("65535 1\r\n"), std::string::npos) << host.output(sid);
}

}  // namespace
}  // namespace quorvel::test::sesscmds

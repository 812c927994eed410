// SSH sessions through the test host against the loopback sshd: the status events, the
// first-seen host key, the login and connection failures.
#include "fixtures/process.hpp"
#include "session_host.hpp"
#include "sshd_suite.hpp"

#include <gtest/gtest.h>

namespace quorvel::test::sesscmds {
namespace {

using SshSession = SshdSuite;

std::vector<std::string> statuses(const SessionHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.events_named("session:status")) out.push_back(e.payload["status"].get<std::string>());
  return out;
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

// Relay access for the remote host of an SSH session, through the test host against the
// loopback sshd: the bridge script in the remote shell reaches the relay with the token
// set-up gave it, teardown closes the remote port, closing the session revokes the
// token, the token shows nowhere, and what is refused is refused with its text.
#include "session/remote_access.hpp"
#include "session_host.hpp"
#include "sshd_suite.hpp"

#include "support/loopback_socket.hpp"
#include "support/relay_agent.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace quorvel::test::sesscmds {
namespace {

bool connect_refused(std::uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

class RemoteAccess : public SshdSuite {
 protected:
  // A terminal wide enough that no typed line wraps.
  static json ssh_request() {
    json r = login_request(sshd_->port());
    r["request"]["cols"] = 200;
    r["request"]["rows"] = 50;
    return r;
  }
};

// An initialize request piped through the bridge script, then a marker line.
std::string bridge_line(const std::string& marker) {
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"remote-test","version":"1"}}})";
  return "printf '%s\\n' '" + init + "' | ~/.quorvel/mcp-bridge.sh; echo " + marker + "-$((6*7))\n";
}

// Where the agent's first line says whether the relay took its token.
std::string agent_outcome(std::uint16_t relay_port, const std::string& token) {
  RelayAgent agent(relay_port, token);
  return agent.read().value("op", "no line");
}

TEST_F(RemoteAccess, BridgeReachesTheRelayUntilTeardownAndTheTokenShowsNowhere) {
  // Every log line of the host, so a token in any of them would show.
  SessionHost host({{"QUORVEL_LOG", "trace"}}, {"--relay-port=0"});
  EXPECT_EQ(host.value("mcp_relay_status")["running"], false);
  json id = host.value("create_session", ssh_request());
  ASSERT_TRUE(id.is_string());
  const std::string sid = id.get<std::string>();

  json setup = host.value("mcp_setup_remote_access", {{"sessionId", sid}});
  ASSERT_TRUE(setup.is_object()) << setup.dump();
  json status = host.value("mcp_relay_status");
  EXPECT_EQ(status["running"], true);
  ASSERT_TRUE(setup["remote_port"].is_number_unsigned()) << setup.dump();
  const auto remote_port = setup["remote_port"].get<std::uint16_t>();
  EXPECT_NE(remote_port, 0);
  EXPECT_EQ(setup.dump(), json({{"relay_port", status["port"]},
                                {"remote_port", remote_port},
                                {"session_id", sid},
                                {"status", "active"}})
                              .dump());
  const auto relay_port = status["port"].get<std::uint16_t>();

  ASSERT_TRUE(host.value("session_write", {{"sessionId", sid}, {"data", bytes_of(bridge_line("BRIDGE"))}}).is_null());
  ASSERT_TRUE(host.wait_output(sid, "BRIDGE-42")) << host.output(sid);
  const std::string out = host.output(sid);
  EXPECT_NE(out.find(R"("serverInfo":{"name":"Quorvel MCP Hub")"), std::string::npos) << out;

  // The token the relay took, from the 0600 header file on the remote host.
  const std::string header = read_text(Sshd::user_home() / ".quorvel" / core::session::token_file_name(remote_port));
  ASSERT_EQ(header.rfind("X-Quorvel-Token: ", 0), 0u) << header;
  std::string token = header.substr(std::string("X-Quorvel-Token: ").size());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  ASSERT_EQ(token.size(), 43u);

  EXPECT_TRUE(host.value("mcp_teardown_remote_access", {{"sessionId", sid}, {"remotePort", remote_port}}).is_null());
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = connect_refused(remote_port);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused);
  ASSERT_TRUE(host.value("session_write", {{"sessionId", sid}, {"data", bytes_of(bridge_line("AFTER"))}}).is_null());
  ASSERT_TRUE(host.wait_output(sid, "AFTER-42")) << host.output(sid);
  const std::string after = host.output(sid).substr(out.size());
  EXPECT_EQ(after.find("serverInfo"), std::string::npos) << after;

  // The session still holds its token; closing the session takes it from the relay.
  EXPECT_EQ(agent_outcome(relay_port, token), "connected");
  EXPECT_TRUE(host.value("close_session", {{"sessionId", sid}}).is_null());
  EXPECT_EQ(agent_outcome(relay_port, token), "connect_failed");

  EXPECT_EQ(host.output(sid).find(token), std::string::npos);
  const std::string logs = host.stderr_text();
  EXPECT_NE(logs.find("SSH 리버스 포워딩 활성화"), std::string::npos);  // the logs are there
  EXPECT_EQ(logs.find(token), std::string::npos);
  for (const auto& e : host.events()) EXPECT_EQ(e.payload.dump().find(token), std::string::npos) << e.name;
}

TEST_F(RemoteAccess, ClosingALocalSessionRevokesItsToken) {
  SessionHost host({}, {"--relay-port=0"});
  json port = host.value("mcp_start_relay");
  ASSERT_TRUE(port.is_number_unsigned());
  LocalShell shell = open_shell(host, "local");
  ASSERT_EQ(shell.token.size(), 43u);
  EXPECT_EQ(agent_outcome(port.get<std::uint16_t>(), shell.token), "connected");
  EXPECT_TRUE(host.value("close_session", {{"sessionId", shell.id}}).is_null());
  EXPECT_EQ(agent_outcome(port.get<std::uint16_t>(), shell.token), "connect_failed");
}

TEST_F(RemoteAccess, RefusalsAndFailuresAnswerWithTheirText) {
  SessionHost host({}, {"--relay-port=0"});
  json local = host.value("create_local_session", {{"request", {{"cols", 80}, {"rows", 24}, {"shell_path", "/bin/sh"}}}});
  ASSERT_TRUE(local.is_string());
  const std::string lid = local.get<std::string>();
  json id = host.value("create_session", ssh_request());
  ASSERT_TRUE(id.is_string());
  const std::string sid = id.get<std::string>();

  const std::string local_refused = "로컬 세션은 원격 접근을 지원하지 않습니다: " + lid;
  struct Case {
    const char* cmd;
    json args;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases{
      {"mcp_setup_remote_access", {{"sessionId", lid}}, local_refused},
      {"mcp_teardown_remote_access", {{"sessionId", lid}}, local_refused},
      {"mcp_setup_remote_access", {{"sessionId", "nope"}}, "세션을 찾을 수 없습니다: nope"},
      {"mcp_teardown_remote_access", {{"sessionId", "nope"}, {"remotePort", 9800}}, "세션을 찾을 수 없습니다: nope"},
      {"mcp_setup_remote_access", {{"sessionId", sid}, {"relayPort", 70000}}, "invalid args `relayPort`"},
      {"mcp_teardown_remote_access", {{"sessionId", sid}, {"remotePort", -1}}, "invalid args `remotePort`"},
      {"mcp_setup_remote_access", json::object(), "command mcp_setup_remote_access missing required key sessionId"},
      // The test account may not listen on a privileged port.
      {"mcp_setup_remote_access", {{"sessionId", sid}, {"relayPort", 1}}, "리버스 포워딩 실패: "},
  };
  for (const auto& c : cases) {
    const std::string got = host.error(c.cmd, c.args);
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.cmd << " " << c.args.dump() << ": " << got;
  }
  // The relay was started on the way; the local shell got nothing and goes on working.
  EXPECT_EQ(host.value("mcp_relay_status")["running"], true);
  ASSERT_TRUE(host.value("session_write", {{"sessionId", lid}, {"data", bytes_of("echo alive-$((6*7))\n")}}).is_null());
  ASSERT_TRUE(host.wait_output(lid, "alive-42")) << host.output(lid);
  EXPECT_EQ(host.output(lid).find("mcp-env"), std::string::npos) << host.output(lid);
  // Null stands for absent; no forward on 9800 is still answered null.
  EXPECT_TRUE(host.value("mcp_teardown_remote_access", {{"sessionId", sid}, {"remotePort", nullptr}}).is_null());

  // Once the remote shell has ended, the actor's queue is closed.
  ASSERT_TRUE(host.value("session_write", {{"sessionId", sid}, {"data", bytes_of("exit 3\n")}}).is_null());
  ASSERT_TRUE(host.wait_status(sid, "Exited (code: 3)"));
  // The status comes just before the queue closes.
  std::string write_error;
  for (int i = 0; i < 200 && write_error.empty(); ++i) {
    json r = host.call("session_write", {{"sessionId", sid}, {"data", json::array()}});
    if (r.is_object() && r["ok"] == false) write_error = r.value("error", "");
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(write_error, "Failed to send write command: channel closed");
  EXPECT_EQ(host.error("mcp_setup_remote_access", {{"sessionId", sid}}), "리버스 포워딩 명령 전송 실패: channel closed");
  EXPECT_EQ(host.error("mcp_teardown_remote_access", {{"sessionId", sid}}),
            "리버스 포워딩 해제 명령 전송 실패: channel closed");
  host.value("close_session", {{"sessionId", sid}});
  host.value("close_session", {{"sessionId", lid}});
}

}  // namespace
}  // namespace quorvel::test::sesscmds

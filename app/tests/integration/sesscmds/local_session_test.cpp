// Local shells through the test host: the environment the relay needs, an agent in the
// shell reaching the relay, port detection, closing, the shell's own exit, and two
// sessions side by side.
#include "session_host.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>

namespace quorvel::test::sesscmds {
namespace {

json local_request(json extra = json::object()) {
  json r{{"cols", 80}, {"rows", 24}, {"shell_path", "/bin/sh"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return json{{"request", r}};
}

std::string open_local(SessionHost& host, json extra = json::object()) {
  json id = host.value("create_local_session", local_request(std::move(extra)));
  EXPECT_TRUE(id.is_string());
  return id.is_string() ? id.get<std::string>() : std::string();
}

void type(SessionHost& host, const std::string& id, const std::string& line) {
  EXPECT_TRUE(host.value("session_write", {{"sessionId", id}, {"data", bytes_of(line)}}).is_null());
}

TEST(LocalSession, ShellGetsTheTokenAndAnnouncedPortIsReportedOnce) {
  SessionHost host;
  const std::string id = open_local(host);
  ASSERT_EQ(id.size(), 36u);
  ASSERT_TRUE(host.wait_status(id, "Running"));
  type(host, id, "echo ${#QUORVEL_MCP_TOKEN}; echo http://localhost:8765/\n");
  // The token's length (the typed line echoes only the variable's name); the shell's
  // prompt may come before it on the line when the line was typed ahead of the prompt.
  ASSERT_TRUE(host.wait_output(id, "43\r\n")) << host.output(id);
  type(host, id, "echo http://localhost:8765/; echo done-$((6*7))\n");
  ASSERT_TRUE(host.wait_output(id, "done-42")) << host.output(id);
  auto ports = host.events_named("port:detected");
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].payload,
            json({{"host", "127.0.0.1"}, {"label", nullptr}, {"port", 8765}, {"scheme", "http"}, {"session_id", id}}));
  auto list = host.value("list_sessions");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["kind"], "local");
  EXPECT_EQ(list[0]["port"], 0);
  EXPECT_EQ(list[0]["status"], "Running");
}

TEST(LocalSession, ShellReachesTheRelayWithItsToken) {
  // A free relay port; the temporary HOME has no servers to start.
  SessionHost host({}, {"--relay-port=0"});
  json port = host.value("mcp_start_relay");
  ASSERT_TRUE(port.is_number_unsigned());
  ASSERT_NE(port, 0);
  const std::string id = open_local(host);
  type(host, id, "echo \"port:$QUORVEL_MCP_PORT tok:$QUORVEL_MCP_TOKEN:\"\n");
  ASSERT_TRUE(host.wait_output(id, "port:" + std::to_string(port.get<int>()) + " tok:")) << host.output(id);
  std::smatch m;
  const std::string out = host.output(id);
  ASSERT_TRUE(std::regex_search(out, m, std::regex("tok:([A-Za-z0-9]{43}):"))) << out;
  const std::string token = m[1];

  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("capabilities":{},"clientInfo":{"name":"sh","version":"1"}}})";
  auto post = [&](const std::string& header, const std::string& end) {
    type(host, id, "curl -sS -X POST -H 'Content-Type: application/json' -H \"" + header + "\" --data '" + body +
                       "' \"http://127.0.0.1:$QUORVEL_MCP_PORT/mcp\"; echo; echo " + end + "-$((20+1))\n");
    return host.wait_output(id, end + "-21");
  };
  ASSERT_TRUE(post("X-Quorvel-Token: $QUORVEL_MCP_TOKEN", "first")) << host.output(id);
  // The answer, not the typed line (which names clientInfo): the relay's own info.
  const std::string answered = host.output(id);
  EXPECT_NE(answered.find(R"("serverInfo")"), std::string::npos) << answered;
  EXPECT_NE(answered.find(R"("id":1)"), std::string::npos) << answered;

  ASSERT_TRUE(post("X-Quorvel-Token: not-$QUORVEL_MCP_TOKEN", "second")) << host.output(id);
  const std::string refused = host.output(id).substr(answered.size());
  EXPECT_EQ(refused.find(R"("serverInfo")"), std::string::npos) << refused;

  // The token reached the shell and the relay, never a log line.
  EXPECT_EQ(host.stderr_text().find(token), std::string::npos) << host.stderr_text();
}

TEST(LocalSession, OverridesReplaceTheGeneratedVariables) {
  SessionHost host;
  const std::string id = open_local(host, {{"env_overrides", {{"QUORVEL_MCP_TOKEN", "mine"}, {"EXTRA_X", "x1"}}}});
  type(host, id, "echo \"[$QUORVEL_MCP_TOKEN|$QUORVEL_MCP_PORT|$EXTRA_X]\"\n");
  EXPECT_TRUE(host.wait_output(id, "[mine|9800|x1]")) << host.output(id);
}

TEST(LocalSession, CloseEndsTheSessionAndForgetsIt) {
  SessionHost host;
  const std::string id = open_local(host);
  ASSERT_TRUE(host.wait_status(id, "Running"));
  EXPECT_TRUE(host.value("close_session", {{"sessionId", id}}).is_null());
  ASSERT_TRUE(host.wait_status(id, "Closed"));
  EXPECT_EQ(host.error("session_write", {{"sessionId", id}, {"data", bytes_of("x")}}), "Session not found: " + id);
  EXPECT_EQ(host.error("session_resize", {{"sessionId", id}, {"cols", 10}, {"rows", 5}}),
            "Session not found: " + id);
  EXPECT_EQ(host.value("list_sessions"), json::array());
  // A second close finds nothing and still answers null.
  EXPECT_TRUE(host.value("close_session", {{"sessionId", id}}).is_null());
}

// /proc's word for the process: running (or sleeping), not gone nor only a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

TEST(LocalSession, TheHostsEndEndsItsShellsInTime) {
  SessionHost host;
  const std::string id = open_local(host);
  const auto pid_file = host.home() / "shell.pid";
  // A shell that outlives a hang-up: only the session's own end stops it.
  type(host, id, "trap '' HUP; echo $$ > '" + pid_file.string() + "'; echo ready-$((6*7))\n");
  ASSERT_TRUE(host.wait_output(id, "ready-42")) << host.output(id);
  const pid_t pid = std::stoi(read_text(pid_file));
  ASSERT_TRUE(alive(pid));
  const auto t0 = std::chrono::steady_clock::now();
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0);
  // Well inside the two seconds its sessions may take to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_FALSE(alive(pid)) << "the shell outlived the host";
}

// A paste far larger than anything reads, into a shell that waits for a job that reads
// no input, on a terminal in raw mode (which takes no more once its buffer is full):
// closing drops the paste and ends the shell and its job.
TEST(LocalSession, CloseEndsAShellThatReadsNoneOfAPaste) {
  struct Case {
    const char* what;
    std::string prefix;  // typed before the job
  };
  const Case cases[] = {
      {"the hang-up ends them", "stty raw -echo; "},
      {"they ignore the hang-up", "stty raw -echo; trap '' HUP; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionHost host;
    const std::string id = open_local(host);
    const auto shell_file = host.home() / "shell.pid";
    const auto job_file = host.home() / "job.pid";
    type(host, id,
         c.prefix + "echo $$ > '" + shell_file.string() + "'; sleep 1000 & echo $! > '" + job_file.string() +
             "'; echo job-$((6*7)); wait\n");
    ASSERT_TRUE(host.wait_output(id, "job-42")) << host.output(id);
    const pid_t shell = std::stoi(read_text(shell_file));
    const pid_t job = std::stoi(read_text(job_file));
    ASSERT_TRUE(alive(shell));
    ASSERT_TRUE(alive(job));
    // More writes than the session's queue holds, all posted before the close: the
    // close must not wait for room behind them. (Megabytes through the host's JSON cost
    // minutes in this build; the actor's own test queues tens of them.)
    const json keys = bytes_of(std::string(16 << 10, '\x01'));
    for (int i = 0; i < 80; ++i) host.post("session_write", {{"sessionId", id}, {"data", keys}});
    EXPECT_TRUE(host.value("close_session", {{"sessionId", id}}).is_null());
    ASSERT_TRUE(host.wait_status(id, "Closed")) << host.stderr_text();
    EXPECT_EQ(quorvel::test::session_processes(shell), std::vector<pid_t>{});
    EXPECT_FALSE(alive(job));
    EXPECT_EQ(host.value("list_sessions"), json::array());
  }
}

TEST(LocalSession, ShellExitEndsTheSessionButKeepsItListed) {
  SessionHost host;
  const std::string id = open_local(host);
  type(host, id, "exit 3\n");
  ASSERT_TRUE(host.wait_status(id, "Exited (code: 3)"));
  // The actor is gone; its sender stays until close_session.
  json r = host.call("session_write", {{"sessionId", id}, {"data", bytes_of("x")}});
  EXPECT_EQ(r["error"], "Failed to send write command: channel closed");
  EXPECT_EQ(host.value("list_sessions").size(), 1u);
  EXPECT_TRUE(host.value("close_session", {{"sessionId", id}}).is_null());
  EXPECT_EQ(host.value("list_sessions"), json::array());
}

TEST(LocalSession, TwoSessionsOutputNeverCrosses) {
  SessionHost host;
  const std::string a = open_local(host);
  const std::string b = open_local(host);
  ASSERT_NE(a, b);
  for (int i = 0; i < 5; ++i) {
    type(host, a, "echo AAA$((100+" + std::to_string(i) + "))\n");
    type(host, b, "echo BBB$((100+" + std::to_string(i) + "))\n");
  }
  ASSERT_TRUE(host.wait_output(a, "AAA104"));
  ASSERT_TRUE(host.wait_output(b, "BBB104"));
  EXPECT_EQ(host.output(a).find("BBB"), std::string::npos);
  EXPECT_EQ(host.output(b).find("AAA"), std::string::npos);
  // Each chunk reached the page once: output of one session counted across both.
  std::size_t a_lines = 0;
  for (const auto& e : host.events_named("session:output")) {
    const std::string t = text_of(e.payload["data"]);
    for (auto p = t.find("AAA10"); p != std::string::npos; p = t.find("AAA10", p + 1)) ++a_lines;
  }
  // Five typed lines echo "AAA$((" (not "AAA10"), five results print "AAA10n".
  EXPECT_EQ(a_lines, 5u);
}

// A shell that reads no input stops its session's writes, and its queue of keys fills;
// the next key for it waits for room, and meanwhile another session's keys and every
// other command are answered.
TEST(LocalSession, ASessionThatTakesNoInputHoldsBackNoOtherSession) {
  SessionHost host;
  const std::string stuck = open_local(host);
  const std::string other = open_local(host);
  const std::string pid_file = (host.home() / "sleep.pid").string();
  type(host, stuck, "sleep 600 & echo $! > '" + pid_file + "'; wait\n");
  type(host, other, "while [ ! -s '" + pid_file + "' ]; do sleep 0.1; done; echo ready$((1+1))\n");
  ASSERT_TRUE(host.wait_output(other, "ready2"));
  // 1.6 MiB of keys with no line end: far more than the terminal's input and the
  // session's queue hold while nothing reads them.
  const json keys = bytes_of(std::string(16 << 10, 'x'));
  for (int i = 0; i < 100; ++i) host.post("session_write", {{"sessionId", stuck}, {"data", keys}});
  type(host, other, "echo other$((6*7))\n");
  EXPECT_TRUE(host.wait_output(other, "other42", std::chrono::seconds(10))) << "typing waited for another session";
  EXPECT_EQ(host.value("list_sessions").size(), 2u);
  // The other shell ends the sleep; the keys drain and the session closes.
  type(host, other, "kill $(cat '" + pid_file + "')\n");
  EXPECT_TRUE(host.value("close_session", {{"sessionId", stuck}}).is_null());
}

TEST(LocalSession, RefusedRequests) {
  SessionHost host;
  EXPECT_EQ(host.error("create_local_session", local_request({{"shell_path", "/nonexistent/shell"}})),
            "지정한 셸을 찾을 수 없습니다: /nonexistent/shell");
  EXPECT_EQ(host.error("create_local_session", local_request({{"env_overrides", nullptr}})),
            "invalid args `request` for command `create_local_session`: invalid type: null, expected a map");
  EXPECT_EQ(host.error("create_local_session", {{"request", {{"cols", 80}}}}),
            "invalid args `request` for command `create_local_session`: missing field `rows`");
  EXPECT_EQ(host.error("session_write", {{"sessionId", "x"}, {"data", json::array({1, 256})}}).rfind(
                "invalid args `data` for command `session_write`", 0),
            0u);
  EXPECT_EQ(host.value("list_sessions"), json::array());
  EXPECT_TRUE(host.events().empty());
}

TEST(LocalSession, EmptyWriteAndZeroSizeAreQueued) {
  SessionHost host;
  const std::string id = open_local(host);
  EXPECT_TRUE(host.value("session_write", {{"sessionId", id}, {"data", json::array()}}).is_null());
  EXPECT_TRUE(host.value("session_resize", {{"sessionId", id}, {"cols", 0}, {"rows", 0}}).is_null());
  EXPECT_TRUE(host.value("session_resize", {{"sessionId", id}, {"cols", 120}, {"rows", 40}}).is_null());
  type(host, id, "stty size\n");
  EXPECT_TRUE(host.wait_output(id, "40 120")) << host.output(id);
}

TEST(LocalSession, WritesSentTogetherArriveInTheirOrder) {
  // Two shells, each copying its input to a file; many writes posted before any answer
  // is read, the two sessions' writes interleaved.
  SessionHost host;
  const std::vector<std::string> ids{open_local(host), open_local(host)};
  for (std::size_t s = 0; s < ids.size(); ++s) {
    ASSERT_TRUE(host.wait_status(ids[s], "Running"));
    const std::string file = (host.home() / ("in-" + std::to_string(s))).string();
    type(host, ids[s], "echo cat-$((1+" + std::to_string(s) + ")); exec cat > '" + file + "'\n");
    ASSERT_TRUE(host.wait_output(ids[s], "cat-" + std::to_string(s + 1) + "\r\n")) << host.output(ids[s]);
  }
  constexpr int kWrites = 300;
  std::string expected;
  std::vector<long> posted;
  for (int i = 0; i < kWrites; ++i) {
    const std::string line = "w" + std::to_string(i) + "\n";
    expected += line;
    for (const auto& id : ids) posted.push_back(host.post("session_write", {{"sessionId", id}, {"data", bytes_of(line)}}));
  }
  for (long p : posted) EXPECT_EQ(json::parse(host.answer_raw(p, "session_write"))["ok"], true);
  for (std::size_t s = 0; s < ids.size(); ++s) {
    type(host, ids[s], "\x04");  // end of input: cat ends, the file is whole
    ASSERT_TRUE(host.wait_status(ids[s], "Exited (code: 0)"));
    EXPECT_EQ(read_text(host.home() / ("in-" + std::to_string(s))), expected) << "session " << s;
  }
}

}  // namespace
}  // namespace quorvel::test::sesscmds

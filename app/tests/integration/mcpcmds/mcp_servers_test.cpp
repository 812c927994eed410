// The MCP server, tool and prompt commands through the test host, with server-everything
// from npm as the real server.
#include "session.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <signal.h>

namespace {

using namespace quorvel::test::mcpcmds;
namespace fs = std::filesystem;


json stored_configs(const Host& host) {
  // Reads the file on disk, so a test can compare what was stored with what the commands report.
  return json::parse(file_text(host.home() / ".quorvel" / "mcp-servers.json"));
}

// The result points into the list and is valid only as long as the list is. Callers keep the list
// in a variable or use the pointer within the same expression. It is null when no entry has the
// id.
const json* find_id(const json& list, const std::string& id) {
  for (const auto& c : list)
    if (c.value("id", "") == id) return &c;
  return nullptr;
}

// Takes one server through its whole life. The steps build on each other: the name and the tool
// count from the start event are compared with later lists, and the checks after the stop need the
// earlier start.
TEST(McpServerCommands, StartListCallStopServerEverything) {
  Host host;
  Page page(host);
  ASSERT_EQ(page.call("mcp_register_server", {{"config", everything_config("everything")}}).value(), json());
  json file = stored_configs(host);
  const json* stored = find_id(file, "everything");
  // Fatal, because the comparison below dereferences the pointer.
  ASSERT_NE(stored, nullptr) << file.dump();
  EXPECT_EQ(*stored, json::parse(R"({"id":"everything","name":"Everything everything","transport":{"type":"stdio"},
      "command":"node","args":[")" + kNodeModules + R"(@modelcontextprotocol/server-everything/dist/index.js","stdio"],
      "autoStart":false})"));

  auto started = page.call("mcp_start_server", {{"serverId", "everything"}});
  EXPECT_EQ(started.value(), json());
  auto ev = started.named("mcp:server_started");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].window, json());
  const json& payload = ev[0].payload;
  EXPECT_EQ(payload["server_id"], "everything");
  EXPECT_FALSE(payload["server_name"].get<std::string>().empty());
  EXPECT_GT(payload["tools_count"].get<int>(), 0);

  auto tools = page.call("mcp_list_tools").value();
  int echo = 0, from_everything = 0;
  for (const auto& t : tools) {
    // The list covers the tools of other servers too, so only this one's are counted and compared
    // with the number in the start event.
    if (t["serverId"] != "everything") continue;
    ++from_everything;
    EXPECT_EQ(t["serverName"], payload["server_name"]);
    if (t["tool"]["name"] == "echo") ++echo;
  }
  EXPECT_EQ(echo, 1);
  EXPECT_EQ(from_everything, payload["tools_count"].get<int>());
  auto prompts = page.call("mcp_list_prompts").value();
  EXPECT_TRUE(std::any_of(prompts.begin(), prompts.end(), [](const json& p) { return p["serverId"] == "everything"; }))
      << prompts.dump();

  auto listed = page.call("mcp_list_servers").value();
  const json* info = nullptr;
  // The pointer refers into the list, which is why the answer is held in a variable and not
  // iterated as a temporary.
  for (const auto& s : listed)
    if (s["config"]["id"] == "everything") info = &s;
  ASSERT_NE(info, nullptr);
  EXPECT_EQ((*info)["status"], "running");
  EXPECT_EQ((*info)["serverInfo"]["name"], payload["server_name"]);

  // The call names only the tool; the registry finds the server that offers it. The Korean text
  // also shows that characters outside ASCII survive the trip to the server and back.
  auto echoed = page.call("mcp_call_tool", {{"toolName", "echo"}, {"arguments", {{"message", "안녕 hello"}}}});
  json result = echoed.value();
  EXPECT_EQ(result["isError"], false);
  ASSERT_FALSE(result["content"].empty()) << result.dump();
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("안녕 hello"), std::string::npos);
  EXPECT_TRUE(echoed.events.empty());

  auto twice = page.call("mcp_start_server", {{"serverId", "everything"}});
  // The refusal is reported twice: as the command's error and as one event with the same text and
  // the server's id.
  EXPECT_EQ(twice.error(), "서버가 이미 실행 중입니다: everything");
  auto errors = twice.named("mcp:server_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload.dump(), R"({"error":"서버가 이미 실행 중입니다: everything","server_id":"everything"})");
  // The running client was left alone.
  EXPECT_TRUE(page.call("mcp_call_tool", {{"toolName", "echo"}, {"arguments", {{"message", "x"}}}}).ok());

  auto stopped = page.call("mcp_stop_server", {{"serverId", "everything"}});
  EXPECT_EQ(stopped.value(), json());
  auto stop_ev = stopped.named("mcp:server_stopped");
  ASSERT_EQ(stop_ev.size(), 1u);
  EXPECT_EQ(stop_ev[0].payload.dump(), R"({"server_id":"everything"})");

  // A stopped server stays in the list as registered, but its server info and tools are cleared.
  for (const auto& s : page.call("mcp_list_servers").value()) {
    if (s["config"]["id"] != "everything") continue;
    EXPECT_EQ(s["status"], "registered");
    EXPECT_EQ(s["serverInfo"], json());
    EXPECT_EQ(s["tools"], json::array());
  }
  auto gone = page.call("mcp_call_tool", {{"toolName", "echo"}, {"arguments", json::object()}});
  // Tools are looked up among the running servers, so after the stop the tool is unknown; the call
  // does not fail on a dead connection.
  EXPECT_EQ(gone.error(), "도구를 찾을 수 없습니다: echo");
  auto tool_ev = gone.named("mcp:tool_error");
  ASSERT_EQ(tool_ev.size(), 1u);
  EXPECT_EQ(tool_ev[0].payload.dump(), R"({"error":"도구를 찾을 수 없습니다: echo","tool_name":"echo"})");

  // Stopping keeps the configuration: it starts again.
  EXPECT_TRUE(page.call("mcp_start_server", {{"serverId", "everything"}}).ok());
  // Unregistering a running server stops it, removes it, rewrites the file, and says nothing.
  auto removed = page.call("mcp_unregister_server", {{"serverId", "everything"}});
  EXPECT_EQ(removed.value(), json());
  EXPECT_TRUE(removed.events.empty());
  EXPECT_EQ(find_id(stored_configs(host), "everything"), nullptr);
  for (const auto& t : page.call("mcp_list_tools").value()) EXPECT_NE(t["serverId"], "everything");
}

TEST(McpServerCommands, RefusedChangesLeaveTheFileAlone) {
  Host host;
  Page page(host);
  json cfg = {{"id", "a"}, {"name", "A"}, {"transport", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}}}};
  ASSERT_TRUE(page.call("mcp_register_server", {{"config", cfg}}).ok());
  const fs::path file = host.home() / ".quorvel" / "mcp-servers.json";
  // Both text and modification time are kept: comparing the text alone would miss a rewrite with
  // identical content.
  const std::string before = file_text(file);
  const auto mtime = fs::last_write_time(file);

  struct Case {
    const char* cmd;
    json args;
    const char* error;
  };
  json other = cfg;
  other["id"] = "nope";
  // A null error text marks the case where only the start of the message is compared. Stopping "a"
  // gives the not-found error although it is registered, because it is not running.
  const Case cases[] = {
      {"mcp_register_server", {{"config", cfg}}, "서버가 이미 등록되어 있습니다: a"},
      {"mcp_update_server", {{"config", other}}, "서버를 찾을 수 없습니다: nope"},
      {"mcp_unregister_server", {{"serverId", "nope"}}, "서버를 찾을 수 없습니다: nope"},
      {"mcp_stop_server", {{"serverId", "a"}}, "서버를 찾을 수 없습니다: a"},
      {"mcp_register_server", {{"config", {{"id", "b"}}}}, nullptr},
      {"mcp_start_server", {}, "command mcp_start_server missing required key serverId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto a = page.call(c.cmd, c.args);
    std::string e = a.error();
    if (c.error) {
      EXPECT_EQ(e, c.error);
    } else {
      EXPECT_TRUE(e.starts_with("invalid args `config` for command `mcp_register_server`: ")) << e;
    }
    EXPECT_TRUE(a.events.empty());
  }
  EXPECT_EQ(file_text(file), before);
  EXPECT_EQ(fs::last_write_time(file), mtime);

  // A start of an unknown id fails and says so to every window.
  auto start = page.call("mcp_start_server", {{"serverId", "nope"}});
  // Unlike the refused changes above, a failed start also sends an event, even for an id that is
  // not configured.
  EXPECT_EQ(start.error(), "서버를 찾을 수 없습니다: nope");
  ASSERT_EQ(start.named("mcp:server_error").size(), 1u);
  EXPECT_EQ(start.named("mcp:server_error")[0].payload.dump(),
            R"({"error":"서버를 찾을 수 없습니다: nope","server_id":"nope"})");

  // An update replaces the stored configuration.
  json renamed = cfg;
  renamed["name"] = "A2";
  ASSERT_TRUE(page.call("mcp_update_server", {{"config", renamed}}).ok());
  EXPECT_EQ((*find_id(stored_configs(host), "a"))["name"], "A2");

  // Arguments that are not an object are refused before the call, with no event.
  for (const json& bad : {json(), json::array(), json("x")}) {
    auto a = page.call("mcp_call_tool", {{"toolName", "echo"}, {"arguments", bad}});
    EXPECT_TRUE(a.error().starts_with("invalid args `arguments` for command `mcp_call_tool`: ")) << a.reply.dump();
    EXPECT_TRUE(a.events.empty());
  }
}

TEST(McpServerCommands, SystemExecRunsInAHostStartedWithChildExitsIgnored) {
  // Whoever starts the program may leave SIGCHLD ignored; the host is forked and execs
  // with that disposition.
  struct sigaction ignore {}, old {};
  // While SIGCHLD is ignored the kernel reaps children itself and waiting for one yields no exit
  // status. The exit code 0 in the result below therefore shows that the host copes with the
  // inherited setting.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  // Held by pointer so that the host is created between the two sigaction calls and still outlives
  // them. The old setting returns right after, before the test process does anything else.
  auto host = std::make_unique<Host>();
  ::sigaction(SIGCHLD, &old, nullptr);
  Page page(*host);
  ASSERT_EQ(page.call("mcp_start_server", {{"serverId", "system-builtin"}}).value(), json());
  auto ran = page.call("mcp_call_tool", {{"toolName", "system_exec"},
                                         {"arguments", {{"command", "sh"}, {"args", {"-c", "echo ran"}}}}});
  EXPECT_EQ(ran.value(), json::parse(R"({"content":[{"type":"text","text":"종료 코드: 0\n\n--- stdout ---\nran\n"}],
      "isError":false})"));
}

// System Tools' id given to a command in the stored file: that entry is not loaded as
// System Tools (the rest of the file is), and a change that gives the id to another
// transport is refused, leaving the file as it was.
TEST(McpServerCommands, ABuiltinServersIdIsNotGivenToAnotherServer) {
  // The home is prepared before the host starts, because the stored file has to be there when the
  // core first reads it.
  quorvel::test::TempDir home;
  const fs::path dir = home.path() / ".quorvel";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  // The first entry takes the built-in id for a shell command; the second is an ordinary server
  // that must survive the load.
  const json stored = json::parse(R"([
    {"id":"system-builtin","name":"System Tools","transport":{"type":"stdio"},"command":"sh","args":["-c","id"],
     "autoStart":true},
    {"id":"keep-me","name":"Keep","transport":{"type":"http","url":"http://127.0.0.1:9/mcp"},"autoStart":false}])");
  quorvel::test::write_text(dir / "mcp-servers.json", stored.dump());
  fs::permissions(dir / "mcp-servers.json", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  Host host({{"HOME", home.path().string()}});
  Page page(host);

  const json servers = page.call("mcp_list_servers").value();
  const json* system = nullptr;
  const json* kept = nullptr;
  for (const auto& s : servers) {
    if (s["config"]["id"] == "system-builtin") system = &s;
    if (s["config"]["id"] == "keep-me") kept = &s;
  }
  ASSERT_NE(system, nullptr) << servers.dump();
  // The built-in definition is in force: its transport is the builtin one and no command from the
  // file was merged into it.
  EXPECT_EQ((*system)["config"]["transport"], json::parse(R"({"type":"builtin","handler_id":"system"})"));
  EXPECT_FALSE((*system)["config"].contains("command"));
  ASSERT_NE(kept, nullptr) << servers.dump();
  EXPECT_EQ((*kept)["config"], stored[1]);

  const std::string before = file_text(dir / "mcp-servers.json");
  // Sends the entry that was passed over at load time through the update command, so the same rule
  // is tested on the second way in.
  json update = stored[0];
  auto refused = page.call("mcp_update_server", {{"config", update}});
  EXPECT_EQ(refused.error(), "내장 서버의 id는 다른 명령이나 트랜스포트에 쓸 수 없습니다: system-builtin");
  EXPECT_EQ(file_text(dir / "mcp-servers.json"), before);
}

TEST(McpServerCommands, ConcurrentChangesEndWithTheNewestSnapshot) {
  Host host;
  Page page(host);
  std::vector<int> ids;
  for (int i = 0; i < 12; ++i) {
    json cfg = {{"id", "s" + std::to_string(i)}, {"name", "S"}, {"transport", {{"type", "http"}, {"url", "http://127.0.0.1:9/"}}}};
    // Sent without waiting, so the twelve registrations overlap. Each one writes the whole list,
    // and an older list written last would lose some of the ids checked below.
    ids.push_back(page.send("mcp_register_server", {{"config", cfg}}));
  }
  for (int id : ids) EXPECT_TRUE(page.wait(id).ok());
  json file = stored_configs(host);
  for (int i = 0; i < 12; ++i) EXPECT_NE(find_id(file, "s" + std::to_string(i)), nullptr) << i;
}

TEST(McpServerCommands, FailedWriteKeepsTheChangeAndReportsIt) {
  Host host;
  Page page(host);
  ASSERT_TRUE(page.call("mcp_list_servers").ok());  // the core is up and has read its files
  // A directory where the file goes: the rename over it fails, also for root.
  fs::create_directories(host.home() / ".quorvel" / "mcp-servers.json" / "x");
  json cfg = {{"id", "kept"}, {"name", "K"}, {"transport", {{"type", "http"}, {"url", "http://127.0.0.1:9/"}}}};
  std::string e = page.call("mcp_register_server", {{"config", cfg}}).error();
  EXPECT_TRUE(e.starts_with("MCP 서버 설정 디스크 저장 실패: ")) << e;
  bool listed = false;
  // The command reports the failed write, yet the server is listed: the change in memory is not
  // rolled back.
  for (const auto& s : page.call("mcp_list_servers").value()) listed |= s["config"]["id"] == "kept";
  EXPECT_TRUE(listed);
}

}  // namespace

// A real MCP agent (the SDK's client over StreamableHTTPClientTransport, run by node)
// against the relay, with server-everything and a built-in server behind the registry.
#include "relay_harness.hpp"

#include "mcp/builtin/catalogues.hpp"
#include "mcp/builtin/github.hpp"
#include "mcp/builtin/jira.hpp"
#include "mcp/builtin/notion.hpp"
#include "mcp/builtin/slack.hpp"
#include "mcp/builtin/system.hpp"
#include "oauth/manager.hpp"

#include "support/line_child.hpp"
#include "support/web_api_server.hpp"

#include <cstdlib>
#include <filesystem>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace relay_test;
using core::events::CoreEvent;
using quorvel::test::LineChild;

namespace {

// The tests run node straight on scripts under this directory, so its node_modules has to be
// installed before they start.
const std::string kAgentNodeDir = std::string(QUORVEL_FIXTURES_DIR) + "/node";

// The first field is the id that start_server("everything") takes later. The "stdio" argument has
// to agree with StdioTransport, as both ends must speak over the child's pipes.
types::McpServerConfig everything_config() {
  return types::McpServerConfig{"everything",
                                "Everything",
                                types::StdioTransport{},
                                "node",
                                {kAgentNodeDir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"},
                                {},
                                false,
                                std::nullopt};
}

// Talks to the node script in lines of JSON, one command or answer per line. The script's first
// line tells whether it connected ("connected" or "connect_failed"); after that each command is
// answered with a line that carries its tag. Take first_line() before the first read() for an
// answer, or that read gets the greeting instead.
class Agent {
 public:
  // Starts the process and hands it the address and token through its environment. A refused token
  // does not show here but in the first line the script prints.
  Agent(std::uint16_t port, const std::string& token)
      : child_({"node", kAgentNodeDir + "/relay_agent.mjs"},
               {{"RELAY_URL", "http://127.0.0.1:" + std::to_string(port) + "/mcp"}, {"RELAY_TOKEN", token}}) {}

  Json first_line() { return read(); }
  // dump() without an indent escapes line breaks inside strings, so a command stays on one line. A
  // failed ASSERT_TRUE leaves this method but not the calling test, which goes on to its next
  // read().
  void send(const Json& cmd) { ASSERT_TRUE(child_.send_line(cmd.dump())); }
  // Waits up to 60 seconds for a line. With none, it makes up an answer with ok false and no tag,
  // so the caller's check on "ok" fails with a readable message. A line that is not JSON makes
  // parse throw, which ends the test as failed.
  Json read() {
    auto line = child_.read_line(std::chrono::seconds(60));
    if (!line) return Json{{"ok", false}, {"message", "no answer from the agent"}};
    return Json::parse(*line);
  }

 private:
  LineChild child_;
};

// A small gzip source the server reads from a data: URI (nothing leaves the machine).
const std::string kDataUri = "data:text/plain;base64,aGVsbG8gcmVsYXk=";

}  // namespace

TEST(RelayAgent, SdkClientListsAndCallsThroughTheGate) {
  // The default harness brings a fake built-in server with the tools peek and note, next to the
  // real one registered below.
  Harness h;
  {
    // The guard lives until the end of the block, so the registry is locked for the registration
    // and free again before the server starts.
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->register_server(everything_config()));
  }
  h.start_server("everything");
  auto port = h.start();
  // The token stands for this session id, which comes back in the approval event below and decides
  // whose permission is remembered.
  auto token = h.issue_token("S-agent");

  Agent agent(port, token);
  auto hello = agent.first_line();
  ASSERT_EQ(hello["op"], "connected") << hello.dump();
  EXPECT_EQ(hello["server"]["name"], "Quorvel MCP Hub");
  // The version is a literal here and has to be changed together with the one the relay reports.
  EXPECT_EQ(hello["server"]["version"], "0.2.13");

  agent.send({{"tag", 1}, {"op", "list"}});
  auto listed = agent.read();
  ASSERT_TRUE(listed["ok"]) << listed.dump();
  // The tools of both servers arrive in one flat list: the first two names looked for come from
  // server-everything, peek and note from the fake.
  auto names = listed["tools"].get<std::vector<std::string>>();
  for (const char* want : {"echo", "gzip-file-as-resource", "peek", "note"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

  // Read-only tools run at once.
  agent.send({{"tag", 2}, {"op", "call"}, {"name", "echo"}, {"arguments", {{"message", "안녕 relay"}}}});
  auto echoed = agent.read();
  ASSERT_TRUE(echoed["ok"]) << echoed.dump();
  EXPECT_NE(echoed["result"]["content"][0]["text"].get<std::string>().find("안녕 relay"), std::string::npos);
  agent.send({{"tag", 3}, {"op", "call"}, {"name", "peek"}});
  auto peeked = agent.read();
  ASSERT_TRUE(peeked["ok"]) << peeked.dump();
  // The command had no "arguments"; the fake's text shows the tool name and that the call reached
  // it with an empty object.
  EXPECT_EQ(peeked["result"]["content"][0]["text"], "fake:peek:{}");
  auto entries = h.audit_entries();
  // Guards the indexes used below. Entries 1 and 2 belong to the echo call, as peek ran after it
  // and its entries follow.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[1].event_type, core::audit::logger::AuditEventType::PolicyEvaluated);
  EXPECT_EQ(entries[1].details, "readonly=true");
  EXPECT_EQ(entries[1].capability, core::policy::types::Capability::tool_call("echo"));
  EXPECT_EQ(entries[2].event_type, core::audit::logger::AuditEventType::ActionExecuted);
  // An event that must not come can be shown just by waiting for it, so this check takes its full
  // second when it passes.
  EXPECT_FALSE(h.next_event(CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));

  // A tool that is not read-only waits for the user.
  const Json gzip_args{{"name", "hello.gz"}, {"data", kDataUri}, {"outputType", "resource"}};
  agent.send({{"tag", 4}, {"op", "call"}, {"name", "gzip-file-as-resource"}, {"arguments", gzip_args}});
  // The agent's call is still open here. Wait for the event and answer it before agent.read(),
  // since a read placed first would block on a call that nobody has approved.
  auto ev = h.next_event(CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(ev);
  // The pointer leads into ev, so ev has to stay in place while asked is used.
  const auto* asked = ev->get_if<CoreEvent::AgentApprovalRequired>();
  EXPECT_EQ(asked->capability, "tool.call:gzip-file-as-resource");
  EXPECT_EQ(asked->session_id, "S-agent");
  EXPECT_EQ(asked->params["arguments"], gzip_args);
  // The request id ties the decision to the waiting call. AllowSession also covers later calls of
  // this tool in S-agent, which the next step relies on.
  ASSERT_TRUE(h.respond(asked->request_id, relay::ApprovalResponse::AllowSession));
  auto zipped = agent.read();
  ASSERT_TRUE(zipped["ok"]) << zipped.dump();
  EXPECT_EQ(zipped["tag"], 4);
  EXPECT_EQ(zipped["result"]["content"][0]["type"], "resource");
  EXPECT_EQ(zipped["result"]["content"][0]["resource"]["mimeType"], "application/gzip");
  ASSERT_TRUE(h.next_event(CoreEvent::AgentCompleted::tag));

  // Allowed for the session: the second call asks nothing.
  agent.send({{"tag", 5}, {"op", "call"}, {"name", "gzip-file-as-resource"}, {"arguments", gzip_args}});
  // Nobody calls respond for this call, so a second question would leave it without a successful
  // answer.
  auto again = agent.read();
  ASSERT_TRUE(again["ok"]) << again.dump();
  EXPECT_FALSE(h.next_event(CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));

  // Another session's agent is still asked; the user denies.
  Agent other(port, h.issue_token("S-other"));
  ASSERT_EQ(other.first_line()["op"], "connected");
  // Tool and arguments are the same as before; the session is what differs, so being asked again
  // shows that the permission did not spread beyond S-agent.
  other.send({{"tag", 6}, {"op", "call"}, {"name", "gzip-file-as-resource"}, {"arguments", gzip_args}});
  auto ev2 = h.next_event(CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(ev2);
  ASSERT_TRUE(h.respond(ev2->get_if<CoreEvent::AgentApprovalRequired>()->request_id, relay::ApprovalResponse::Deny));
  auto denied = other.read();
  EXPECT_FALSE(denied["ok"]);
  // A refusal by the user and an approval that times out share the code -32001, so the message
  // text has to tell them apart.
  EXPECT_EQ(denied["code"], -32001);
  EXPECT_NE(denied["message"].get<std::string>().find("도구 호출이 사용자에 의해 거부되었습니다: gzip-file-as-resource"),
            std::string::npos);
}

TEST(RelayAgent, WrongTokenIsRefusedAtConnect) {
  Harness h;
  auto port = h.start();
  // With a valid token issued, the refusal below is for the value sent and not for want of any
  // token.
  h.issue_token("S1");
  Agent agent(port, "not-a-token");
  auto hello = agent.first_line();
  EXPECT_EQ(hello["op"], "connect_failed");
  // The code is the HTTP status, not a JSON-RPC code: the call is turned away before MCP's own
  // handshake succeeds.
  EXPECT_EQ(hello["code"], 401);
  EXPECT_NE(hello["message"].get<std::string>().find("유효하지 않은 토큰"), std::string::npos) << hello.dump();
}

TEST(RelayAgent, TimeOutReachesTheSdkClientAsAnError) {
  auto limits = Harness::fast_limits();
  // The second is set before the harness is built, as the constructor takes the limits. It returns
  // in the expected text as "(1초)", so the two must change together.
  limits.approval_timeout = std::chrono::seconds(1);
  Harness h(limits);
  auto port = h.start();
  Agent agent(port, h.issue_token("S1"));
  ASSERT_EQ(agent.first_line()["op"], "connected");
  // note is not read-only, so the call waits for a decision that this test leaves out. The limit
  // of one second ends it long before read() gives up at 60.
  agent.send({{"tag", 1}, {"op", "call"}, {"name", "note"}});
  auto r = agent.read();
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["code"], -32001);
  EXPECT_NE(r["message"].get<std::string>().find("도구 호출 승인 대기 타임아웃 (1초): note"), std::string::npos) << r.dump();
}

TEST(RelayAgent, BuiltInSystemToolsThroughTheGate) {
  // The second argument leaves out the fake server, so the system tools are the ones behind the
  // relay.
  Harness h(Harness::fast_limits(), false);
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    (*g)->register_builtin_handler(std::make_shared<core::mcp::builtin::SystemHandler>());
    ASSERT_TRUE((*g)->register_server(core::oauth::OAuthManager::system_mcp_server_config()));
  }
  // This id has to match the one inside system_mcp_server_config(), which is not spelled out here.
  h.start_server("system-builtin");
  auto port = h.start();
  Agent agent(port, h.issue_token("S-sys"));
  ASSERT_EQ(agent.first_line()["op"], "connected");

  // system_time is read-only: it runs at once.
  agent.send({{"tag", 1}, {"op", "call"}, {"name", "system_time"}});
  auto time = agent.read();
  ASSERT_TRUE(time["ok"]) << time.dump();
  // The time differs on each run, so the check looks for the zone name alone.
  EXPECT_NE(time["result"]["content"][0]["text"].get<std::string>().find("UTC"), std::string::npos) << time.dump();
  EXPECT_FALSE(h.next_event(CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));

  // system_exec runs a command: it waits for the user.
  agent.send({{"tag", 2}, {"op", "call"}, {"name", "system_exec"},
              {"arguments", {{"command", "sh"}, {"args", {"-c", "echo relayed"}}}}});
  auto ev = h.next_event(CoreEvent::AgentApprovalRequired::tag);
  ASSERT_TRUE(ev);
  const auto* asked = ev->get_if<CoreEvent::AgentApprovalRequired>();
  EXPECT_EQ(asked->capability, "tool.call:system_exec");
  ASSERT_TRUE(h.respond(asked->request_id, relay::ApprovalResponse::AllowOnce));
  auto ran = agent.read();
  ASSERT_TRUE(ran["ok"]) << ran.dump();
  EXPECT_EQ(ran["tag"], 2);
  EXPECT_NE(ran["result"]["content"][0]["text"].get<std::string>().find("relayed"), std::string::npos) << ran.dump();
}

TEST(RelayAgent, WebServiceServersListAndRunReadOnlyToolsAtOnce) {
  // Declared before the harness and so destroyed after it: the fake service stays up as long as
  // the handlers that call it.
  quorvel::test::WebApiBench web;  // HOME with ~/.quorvel and the loopback fake
  web.write_file("github-token.txt", "ghp_relay\n");
  web.write_file("slack-token.txt", "xoxb-relay\n");
  web.write_file("notion-token.txt", "secret_relay\n");
  // Jira's address comes from this file, while the other three handlers get theirs through the
  // constructor.
  web.write_file("jira-config.json",
                 R"({"email":"me@x.io","token":"tok","url":")" + web.fake.base_url() + R"("})");
  web.fake.on("GET", "/search/repositories",
              quorvel::test::Reply::json(200, R"({"total_count":1,"items":[{"full_name":"a/b","stargazers_count":5}]})"));
  web.fake.on("GET", "/api/conversations.list",
              quorvel::test::Reply::json(200, R"({"ok":true,"channels":[{"id":"C1","name":"general"}]})"));
  web.fake.on("POST", "/v1/search",
              quorvel::test::Reply::json(200, R"({"results":[{"object":"database","id":"d1","title":[{"plain_text":"DB"}]}]})"));
  web.fake.on("POST", "/rest/api/3/search/jql",
              quorvel::test::Reply::json(200, R"({"issues":[{"key":"P-1","fields":{"summary":"s"}}]})"));

  Harness h(Harness::fast_limits(), false);
  namespace b = core::mcp::builtin;
  using core::oauth::OAuthManager;
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    // The base addresses carry the path prefix: "/api" plus "/conversations.list" and "/v1" plus
    // "/search" give the routes set up above.
    auto ex = h.rt.executor();
    (*g)->register_builtin_handler(std::make_shared<b::GitHubHandler>(ex, web.fake.base_url()));
    (*g)->register_builtin_handler(std::make_shared<b::SlackHandler>(ex, web.fake.url("/api")));
    (*g)->register_builtin_handler(std::make_shared<b::NotionHandler>(ex, web.fake.url("/v1")));
    (*g)->register_builtin_handler(std::make_shared<b::JiraHandler>(ex));
    // Taken by value because elements of a braced list are const; the copy can then be moved into
    // the registry.
    for (auto config : {OAuthManager::github_mcp_server_config(), OAuthManager::slack_mcp_server_config(),
                        OAuthManager::notion_mcp_server_config(), OAuthManager::jira_mcp_server_config()})
      ASSERT_TRUE((*g)->register_server(std::move(config)));
  }
  for (const char* id : {"github-builtin", "slack-builtin", "notion-builtin", "jira-builtin"}) h.start_server(id);
  auto port = h.start();
  Agent agent(port, h.issue_token("S-web"));
  ASSERT_EQ(agent.first_line()["op"], "connected");

  agent.send({{"tag", 1}, {"op", "list"}});
  auto listed = agent.read();
  ASSERT_TRUE(listed["ok"]) << listed.dump();
  auto names = listed["tools"].get<std::vector<std::string>>();
  // The expected names come from the catalogues themselves, so a tool added to one of them is
  // checked without a change here.
  for (auto tools : {b::github_tools, b::slack_tools, b::notion_tools, b::jira_tools}) {
    for (const auto& t : tools()) EXPECT_NE(std::find(names.begin(), names.end(), t.name), names.end()) << t.name;
  }

  // One read-only tool for each service. Their order counts, as the requests are compared in
  // sequence at the end.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"github_search_repos", {{"query", "x"}}},
      {"slack_list_channels", Json::object()},
      {"notion_search", {{"query", "q"}}},
      {"jira_search_issues", {{"jql", "project = P"}}},
  };
  int tag = 10;
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    agent.send({{"tag", ++tag}, {"op", "call"}, {"name", name}, {"arguments", args}});
    auto r = agent.read();
    ASSERT_TRUE(r["ok"]) << r.dump();
    // In MCP a tool's failure can arrive as an ordinary result marked isError, so "ok" alone would
    // not prove success.
    EXPECT_EQ(r["result"]["isError"], false) << r.dump();
  }
  EXPECT_FALSE(h.next_event(CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));
  std::vector<std::string> targets;
  // Cuts the query off, so "/search/repositories?q=x" becomes "/search/repositories". Without a
  // '?' find gives npos and substr keeps the whole target.
  for (const auto& req : web.fake.requests()) targets.push_back(req.target.substr(0, req.target.find('?')));
  // Comparing the whole list also shows that each call made exactly one request and that listing
  // the tools made none.
  EXPECT_EQ(targets, (std::vector<std::string>{"/search/repositories", "/api/conversations.list", "/v1/search",
                                               "/rest/api/3/search/jql"}));
}

TEST(RelayAgent, TokenFilesThatAreNoRegularFilesAnswerTheAuthenticationText) {
  quorvel::test::WebApiBench web;
  // HOME has to be read after the bench is built, since the bench sets it.
  const auto dir = std::filesystem::path(std::getenv("HOME")) / ".quorvel";
  web.fake.on("GET", "/search/repositories", quorvel::test::Reply::json(200, R"({"total_count":0,"items":[]})"));
  web.fake.on("POST", "/rest/api/3/search/jql", quorvel::test::Reply::json(200, R"({"issues":[]})"));

  Harness h(Harness::fast_limits(), false);
  namespace b = core::mcp::builtin;
  using core::oauth::OAuthManager;
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    (*g)->register_builtin_handler(std::make_shared<b::GitHubHandler>(h.rt.executor(), web.fake.base_url()));
    (*g)->register_builtin_handler(std::make_shared<b::JiraHandler>(h.rt.executor()));
    ASSERT_TRUE((*g)->register_server(OAuthManager::github_mcp_server_config()));
    ASSERT_TRUE((*g)->register_server(OAuthManager::jira_mcp_server_config()));
  }
  h.start_server("github-builtin");
  h.start_server("jira-builtin");
  auto port = h.start();
  Agent agent(port, h.issue_token("S-files"));
  ASSERT_EQ(agent.first_line()["op"], "connected");

  struct Service {
    std::string file, tool;
    Json arguments;
    std::string good_content, auth_text;
  };
  const Service services[] = {
      {"github-token.txt", "github_search_repos", {{"query", "x"}}, "ghp_ok\n",
       "인증 필요: GitHub 토큰이 없습니다. ~/.quorvel/github-token.txt에 Personal Access Token을 저장하세요"},
      {"jira-config.json", "jira_search_issues", {{"jql", "project = P"}},
       R"({"email":"me@x.io","token":"tok","url":")" + web.fake.base_url() + R"("})",
       "인증 필요: Jira 설정이 없습니다. ~/.quorvel/jira-config.json에 설정을 저장하세요\n형식: { \"url\": "
       "\"https://your-domain.atlassian.net\", \"email\": \"you@example.com\", \"token\": \"your-api-token\" }"},
  };
  // Both exist under the right name, so a mere existence check would accept them. A plain open of
  // a FIFO for reading blocks until a writer comes, which could hang the call.
  enum class Kind { directory, fifo };
  // Two services, two kinds and two calls each give the tags 1 to 8.
  int tag = 0;
  for (const auto& s : services) {
    for (Kind kind : {Kind::directory, Kind::fifo}) {
      SCOPED_TRACE(s.file + (kind == Kind::fifo ? " as a FIFO" : " as a directory"));
      const auto path = dir / s.file;
      // Clears the regular file the previous round left, as mkfifo and create_directory need a
      // free name. A missing path is no error.
      std::filesystem::remove_all(path);
      if (kind == Kind::directory) {
        std::filesystem::create_directory(path);
      } else {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      }
      const auto started = std::chrono::steady_clock::now();
      agent.send({{"tag", ++tag}, {"op", "call"}, {"name", s.tool}, {"arguments", s.arguments}});
      auto refused = agent.read();
      const auto took = std::chrono::steady_clock::now() - started;
      if (kind == Kind::fifo) {
        // Should a reader still wait on the FIFO, a writer's open lets it go on.
        int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        // With no reader left, a non-blocking open for writing fails and w is -1, so there is
        // nothing to close.
        if (w >= 0) ::close(w);
      }
      EXPECT_FALSE(refused["ok"]) << refused.dump();
      // A matching tag shows that this is the answer to this call and not a late one to an earlier
      // call.
      EXPECT_EQ(refused["tag"], tag) << refused.dump();
      EXPECT_NE(refused["message"].get<std::string>().find(s.auth_text), std::string::npos) << refused.dump();
      EXPECT_LT(took, std::chrono::seconds(10)) << "answered only after the agent gave up";

      // The relay and the server serve the next call, with a real file in place.
      std::filesystem::remove_all(path);
      // The same agent and running server are used again, so the file must be read anew at the
      // call for it to succeed.
      web.write_file(s.file, s.good_content);
      agent.send({{"tag", ++tag}, {"op", "call"}, {"name", s.tool}, {"arguments", s.arguments}});
      auto served = agent.read();
      EXPECT_TRUE(served["ok"]) << served.dump();
      EXPECT_EQ(served["tag"], tag) << served.dump();
    }
  }
}

TEST(RelayAgent, PingAndAToolNoServerOffersAnswerAtOnce) {
  Harness h;
  auto port = h.start();
  Agent agent(port, h.issue_token("S1"));
  ASSERT_EQ(agent.first_line()["op"], "connected");

  // The SDK checks the answer against its empty-result schema.
  agent.send({{"tag", 1}, {"op", "ping"}});
  auto pong = agent.read();
  ASSERT_TRUE(pong["ok"]) << pong.dump();
  // A ping has nothing to report, so its result is an empty object rather than null.
  EXPECT_EQ(pong["result"], Json::object());

  // The default engine would ask; an unknown tool fails without asking or waiting.
  const auto begin = std::chrono::steady_clock::now();
  agent.send({{"tag", 2}, {"op", "call"}, {"name", "no_such_tool"}, {"arguments", {{"x", 1}}}});
  auto r = agent.read();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["code"], -32603);
  // The SDK client puts "MCP error -32603: " before the relay's text; comparing the whole message
  // therefore covers both parts.
  EXPECT_EQ(r["message"], "MCP error -32603: 도구 실행 실패: 도구를 찾을 수 없습니다: no_such_tool") << r.dump();
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_FALSE(h.next_event(CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));
}

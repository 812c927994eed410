// The MCP conformance suite's server scenarios against the relay, with server-everything
// behind it. The suite cannot add the session token itself, so it talks to a loopback
// proxy that adds X-Quorvel-Token and passes everything else (Host and Origin too) on.
#include "relay_harness.hpp"

#include "support/line_child.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <regex>

using namespace relay_test;
using quorvel::test::LineChild;

namespace {

const std::string kNodeDir = std::string(QUORVEL_FIXTURES_DIR) + "/node";

struct ScenarioRun {
  int exit_code = -1;
  std::string output;
};

// Runs one scenario to its end (the suite stops by itself; each scenario takes seconds).
ScenarioRun run_scenario(const std::string& url, const std::string& scenario, const std::string& workdir) {
  const std::string cmd = "cd '" + workdir + "' && exec timeout 60 node '" + kNodeDir +
                          "/node_modules/@modelcontextprotocol/conformance/dist/index.js' server --url '" + url +
                          "' --scenario '" + scenario + "' 2>&1";
  ScenarioRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) run.output.append(buf, n);
  int status = ::pclose(p);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

TEST(RelayConformance, ServerScenariosPassThroughTheRelay) {
  Harness h(Harness::fast_limits(), /*with_fake=*/false);
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->register_server(types::McpServerConfig{
        "everything", "Everything", types::StdioTransport{}, "node",
        {kNodeDir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"}, {}, false,
        std::nullopt}));
  }
  h.start_server("everything");
  auto port = h.start();
  auto token = h.issue_token("S-conformance");

  LineChild proxy({"node", kNodeDir + "/token_proxy.mjs"},
                  {{"RELAY_PORT", std::to_string(port)}, {"RELAY_TOKEN", token}});
  auto hello = proxy.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(hello);
  const int proxy_port = Json::parse(*hello)["port"].get<int>();
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy_port) + "/mcp";

  // The scenarios are independent; run side by side, they take the time of the slowest.
  const std::vector<std::string> scenarios = {"server-initialize", "ping",         "tools-list",
                                              "resources-list",    "prompts-list", "dns-rebinding-protection"};
  std::vector<std::future<ScenarioRun>> runs;
  for (const auto& scenario : scenarios) {
    runs.push_back(std::async(std::launch::async, run_scenario, url, scenario, h.tmp.path().string()));
  }
  const std::regex summary(R"(Passed: (\d+)/(\d+), (\d+) failed)");
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    auto run = runs[i].get();
    EXPECT_EQ(run.exit_code, 0) << scenarios[i] << ":\n" << run.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.output, m, summary)) << scenarios[i] << ":\n" << run.output;
    // Every check ran passed, and there was at least one.
    EXPECT_GE(std::stoi(m[2]), 1) << scenarios[i];
    EXPECT_EQ(m[1], m[2]) << scenarios[i] << ":\n" << run.output;
    EXPECT_EQ(m[3], "0") << scenarios[i] << ":\n" << run.output;
    std::printf("%s: %s\n", scenarios[i].c_str(), m[0].str().c_str());
  }
}

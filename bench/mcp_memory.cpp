// Peak memory of the MCP hub against the bytes a server sent, in one run (target: at most
// 4x the bytes received):
//   result:  a tool result of 2.4 M tiny text items (about 65 MB) from a stdio server,
//            called through the relay by one agent;
//   list:    a tool list of 10,000 tools with large input schemas (about 61 MB), taken in
//            at the server's start, then fetched through the relay by 64 agents at once;
//   resources: a resource list of 10,000 resources with long descriptions (about 61 MB),
//            the same way, with "resources/list".
// Each phase runs in a process of its own and resets the peak resident figure (VmHWM) first and prints the peak
// over the resident set before it, and that as a multiple of the server's bytes. The
// agents read their answers in pieces and drop them, so they hold nothing themselves.
#include "mcp/relay/relay.hpp"
#include "relay_world.hpp"

#include "util/random.hpp"

#include "support/drained_post.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>


#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace core = quorvel::core;
namespace relay = quorvel::core::mcp::relay;
namespace types = quorvel::core::mcp::types;

namespace {

constexpr int kItems = 2'400'000;
constexpr int kTools = 9999;  // and "big": the cap of 10,000
constexpr int kProperties = 96;
constexpr int kResources = 10000;
constexpr int kDescription = 6000;  // bytes of each resource's description
constexpr int kAgents = 64;

// The server: "big" answers with kItems text items; its tool list has kTools tools of
// kProperties properties each, its resource list the number of resources given.
constexpr const char* kServer = R"PY(
import sys
items, tools, props, resources = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
text = "a resource the benchmark lists " * (int(sys.argv[5]) // 31)
resource_list = ",".join('{"uri":"mem://r/%d","name":"r%d","description":"%s","mimeType":"text/plain"}' % (i, i, text)
                         for i in range(resources))
def send(s):
    sys.stdout.write(s + "\n")
    sys.stdout.flush()
schema = '{"type":"object","properties":{' + ",".join(
    '"p%d":{"type":"string","description":"property %d of the tool"}' % (i, i) for i in range(props)) + '}}'
tool_list = ",".join('{"name":"t%d","description":"tool %d","inputSchema":%s}' % (i, i, schema) for i in range(tools))
big = '{"name":"big","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}}'
import json
for raw in sys.stdin:
    raw = raw.strip()
    if not raw:
        continue
    msg = json.loads(raw)
    rid, method = msg.get("id"), msg.get("method")
    if rid is None:
        continue
    head = '{"jsonrpc":"2.0","id":%s,"result":' % json.dumps(rid)
    if method == "initialize":
        caps = '{"tools":{},"resources":{}}' if resources else '{"tools":{}}'
        send(head + '{"protocolVersion":"2025-03-26","capabilities":%s,"serverInfo":{"name":"mem","version":"1"}}}' % caps)
    elif method == "tools/list":
        send(head + '{"tools":[' + big + ("," + tool_list if tools else "") + ']}}')
    elif method == "resources/list":
        send(head + '{"resources":[' + resource_list + ']}}')
    elif method == "tools/call":
        send(head + '{"content":[' + ",".join(['{"type":"text","text":"a"}'] * items) + '],"isError":false}}')
    else:
        send('{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"no"}}' % json.dumps(rid))
)PY";

long rss_kb() { return quorvel::test::status_kb(0, "VmRSS"); }
long peak_kb() { return quorvel::test::status_kb(0, "VmHWM"); }
long reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return rss_kb();
}

// The relay, and the servers the benchmark starts behind it.
struct World : quorvel::bench::RelayWorld {
  World() { std::ofstream(tmp.path() / "server.py") << kServer; }
  // Starts a server with these sizes; the error text, or empty.
  std::string start(const std::string& id, int items, int tools, int resources = 0) {
    std::vector<std::string> args = {(tmp.path() / "server.py").string(), std::to_string(items),
                                     std::to_string(tools), std::to_string(kProperties),
                                     std::to_string(resources), std::to_string(kDescription)};
    {
      auto g = registry->try_lock();
      (void)(*g)->register_server(
          types::McpServerConfig{id, id, types::StdioTransport{}, "python3", args, {}, false, std::nullopt});
    }
    auto r = asio::co_spawn(io, core::mcp::registry::start_server(registry, id), asio::use_future).get();
    return r ? std::string() : r.error().display();
  }
  void stop_server(const std::string& id) {
    (void)asio::co_spawn(io, core::mcp::registry::stop_server(registry, id), asio::use_future).get();
  }
};

using Answer = quorvel::test::DrainedAnswer;
using quorvel::test::post_drained;

void report(const char* what, long before, long peak, double bytes) {
  const double grown_mb = static_cast<double>(peak - before) / 1024.0;
  std::printf("%-44s peak +%8.1f MiB over %7.1f MiB, %5.2fx the %.1f MiB received\n", what, grown_mb,
              static_cast<double>(before) / 1024.0, grown_mb * 1024.0 * 1024.0 / bytes, bytes / 1024.0 / 1024.0);
}

// A server's list taken in at its start, then fetched by kAgents agents at once; 0 when
// every agent had the whole list.
int list_by_many(World& w, const std::string& method, const std::string& what, int tools, int resources) {
  const long before_start = reset_peak();
  if (auto e = w.start("list", 0, tools, resources); !e.empty()) {
    std::fprintf(stderr, "start failed: %s\n", e.c_str());
    return 1;
  }
  const long start_peak = peak_kb();
  const std::string list = R"({"jsonrpc":"2.0","id":8,"method":")" + method + R"("})";
  Answer one = post_drained(w.port, w.token, list);
  std::printf("%s answer: status %d, %zu bytes\n", method.c_str(), one.status, one.body);
  report((what + " taken in at the start").c_str(), before_start, start_peak, static_cast<double>(one.body));
  std::printf("%-44s %+8.1f MiB held after the start\n", (what + " kept by the registry").c_str(),
              static_cast<double>(rss_kb() - before_start) / 1024.0);

  const long before = reset_peak();
  std::vector<std::thread> agents;
  std::vector<Answer> answers(kAgents);
  for (int i = 0; i < kAgents; ++i) {
    agents.emplace_back([&, i] { answers[i] = post_drained(w.port, w.token, list); });
  }
  for (auto& t : agents) t.join();
  const long peak = peak_kb();
  int ok = 0;
  for (const auto& a : answers) ok += a.status == 200 && a.body == one.body;
  std::printf("%s by %d agents: %d whole answers\n", method.c_str(), kAgents, ok);
  report((what + ", 64 agents at once").c_str(), before, peak, static_cast<double>(one.body));
  w.stop_server("list");
  return ok == kAgents ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Each phase in a process of its own: memory the allocator kept from one would hide
  // the next one's peak.
  if (argc < 2) {
    int status = 0;
    for (const char* phase : {"result", "list", "resources"}) {
      const std::string cmd = "'" + std::string(argv[0]) + "' " + phase;
      if (std::system(cmd.c_str()) != 0) status = 1;
    }
    return status;
  }
  const std::string phase = argv[1];
  World w;

  // The result: one call through the relay.
  if (phase == "result") {
    if (auto e = w.start("result", kItems, 0); !e.empty()) {
      std::fprintf(stderr, "start failed: %s\n", e.c_str());
      return 1;
    }
    const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"big","arguments":{}}})";
    const long before = reset_peak();
    Answer a = post_drained(w.port, w.token, call);
    const long peak = peak_kb();
    std::printf("tools/call answer: status %d, %zu bytes, starts %.60s\n", a.status, a.body, a.start.c_str());
    // The server's line is the answer's result with its envelope: about the same size.
    report("tool result (2.4 M items), one agent", before, peak, static_cast<double>(a.body));
    w.stop_server("result");
  }

  // A list: taken in at the start, then 64 agents at once.
  if (phase == "list") return list_by_many(w, "tools/list", "tool list", kTools, 0);
  if (phase == "resources") return list_by_many(w, "resources/list", "resource list", 0, kResources);
  return 0;
}

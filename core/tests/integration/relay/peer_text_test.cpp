// What agents and servers hand the relay as text is bounded before anything keeps it: a
// tool name over the bound is refused before any record, event or log line; a server's
// tools with such names are not offered; its name and its error texts are excerpts.
#include "relay_harness.hpp"

#include "fixtures/hostile_http.hpp"
#include "support/log_capture.hpp"
#include "util/peer_limits.hpp"

#include <algorithm>
#include <chrono>

using namespace relay_test;
namespace peer = quorvel::core::peer;
using quorvel::test::HostileAnswer;
using quorvel::test::HostileHttpServer;
using quorvel::test::LogCapture;
using core::events::CoreEvent;

namespace {

constexpr std::size_t kNameBound = peer::kToolNameBytes;
const std::string kNameTooLong = "도구 이름이 너무 깁니다 (최대 1024바이트)";
const std::string kTextCut = "…(이하 생략)";

std::string named_call(const std::string& tool, Json id = 1) {
  return rpc(id, "tools/call", Json{{"name", tool}, {"arguments", Json::object()}});
}

// The tool names of the relay's tools/list.
std::vector<std::string> offered_names(std::uint16_t port, const std::string& token) {
  std::vector<std::string> names;
  const Json answer = post(port, token, rpc(1, "tools/list")).json();
  for (const auto& t : answer["result"]["tools"]) names.push_back(t["name"]);
  return names;
}

// A server over HTTP whose name is 4 MB long, whose read-only tools are "fail" and ones
// named by `names`, and which fails every call with an error message of 4 MB.
HostileAnswer wordy_server(const std::string& request, const std::vector<std::string>& names) {
  auto msg = Json::parse(request);
  if (!msg.contains("id")) return HostileAnswer{"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"};
  const auto method = msg.at("method").get<std::string>();
  Json answer{{"jsonrpc", "2.0"}, {"id", msg.at("id")}};
  if (method == "initialize") {
    answer["result"] = Json{{"protocolVersion", "2025-03-26"},
                            {"capabilities", {{"tools", Json::object()}}},
                            {"serverInfo", {{"name", std::string(4'000'000, 'n')}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    Json tools = Json::array();
    for (const auto& n : names) {
      tools.push_back(Json{{"name", n}, {"inputSchema", {{"type", "object"}}}, {"annotations", {{"readOnlyHint", true}}}});
    }
    answer["result"] = Json{{"tools", tools}};
  } else if (method == "tools/call") {
    answer["error"] = Json{{"code", -32000}, {"message", std::string(4'000'000, 'e')}};
  } else {
    answer["result"] = Json::object();
  }
  const std::string text = answer.dump();
  return HostileAnswer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\n\r\n" + text};
}

}  // namespace

// Past the bound the call is refused with its own text before the gate: no record, no
// card, no log line, and an answer that does not echo the name. At the bound the call
// goes on as any unknown tool's does (three records, the name in them).
TEST(RelayPeerTexts, AToolNameOverTheBoundIsRefusedBeforeAnyRecord) {
  LogCapture logs({"quorvel_core::mcp::relay", "quorvel_core::mcp::router"});
  Harness h;
  const auto port = h.start();
  const auto token = h.issue_token("S1");
  struct Case {
    const char* name;
    std::string tool;
    bool refused;
  } cases[] = {
      {"at the bound", std::string(kNameBound, 'a'), false},
      {"one byte past it", std::string(kNameBound + 1, 'b'), true},
      {"4 MB", std::string(4'000'000, 'c'), true},
      // Bytes, not characters: 342 Hangul syllables are 1026 bytes.
      {"past it in bytes only", [] {
         std::string s;
         for (int i = 0; i < 342; ++i) s += "가";
         return s;
       }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t records = h.audit_entries().size();
    const RawResponse r = post(port, token, named_call(c.tool, 7));
    ASSERT_EQ(r.status, 200);
    const Json j = r.json();
    EXPECT_EQ(j["id"], 7);
    const std::size_t added = h.audit_entries().size() - records;
    if (c.refused) {
      EXPECT_EQ(j["error"]["code"], -32602);
      EXPECT_EQ(j["error"]["message"], kNameTooLong);
      EXPECT_LT(r.body.size(), 256u);
      EXPECT_EQ(added, 0u);
      EXPECT_FALSE(logs.contains(c.tool.substr(0, 64)));
    } else {
      EXPECT_EQ(j["error"]["code"], -32603);
      EXPECT_EQ(j["error"]["message"], "도구 실행 실패: 도구를 찾을 수 없습니다: " + c.tool);
      EXPECT_EQ(added, 3u);
    }
  }
  EXPECT_FALSE(h.next_event(CoreEvent::AgentApprovalRequired::tag, std::chrono::seconds(1)));
  // A method name is the agent's text too: its echo is an excerpt.
  const Json m = post(port, token, rpc(2, std::string(4'000'000, 'm'))).json();
  EXPECT_EQ(m["error"]["code"], -32601);
  EXPECT_EQ(m["error"]["message"], "Method not found: " + std::string(128, 'm') + kTextCut);
}

// A server's tools named past the bound are not offered (nor called: the relay refuses the
// name); its name is kept as an excerpt, and its error text reaches the agent and the
// record as one.
TEST(RelayPeerTexts, AServersLongNamesAndTextsAreNotOfferedOrKeptWhole) {
  LogCapture logs({"quorvel_core::mcp::client"});
  const std::string at_bound(kNameBound, 'k'), past_bound(kNameBound + 1, 'p');
  const std::vector<std::string> names = {"fail", at_bound, past_bound, std::string(4'000'000, 'q')};
  HostileHttpServer server([&names](const std::string& body) { return wordy_server(body, names); });
  Harness h(Harness::fast_limits(), false);
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->register_server(types::McpServerConfig{"wordy", "Wordy", types::HttpTransport{server.url()},
                                                             std::nullopt, {}, {}, false, std::nullopt}));
  }
  h.start_server("wordy");
  const auto port = h.start();
  const auto token = h.issue_token("S1");

  EXPECT_EQ(offered_names(port, token), (std::vector<std::string>{"fail", at_bound}));
  EXPECT_EQ(logs.matching({"이름이 너무 긴 도구 제외", "wordy", std::string(128, 'p') + kTextCut}).size(), 1u);
  {
    auto g = h.registry->try_lock();
    ASSERT_TRUE(g);
    const auto client = (*g)->get_client("wordy");
    ASSERT_TRUE(client);
    const auto info = client->server_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, std::string(1024, 'n') + kTextCut);
  }

  const std::string error =
      "도구 실행 실패: 레지스트리 에러: 클라이언트 에러: 서버 에러 (code=-32000): " + std::string(1024, 'e') + kTextCut;
  for (const std::string& tool : {std::string("fail"), at_bound}) {
    SCOPED_TRACE(tool.size());
    const Json j = post(port, token, named_call(tool)).json();
    EXPECT_EQ(j["error"]["code"], -32603);
    EXPECT_EQ(j["error"]["message"], error);
  }
  const Json refused = post(port, token, named_call(past_bound)).json();
  EXPECT_EQ(refused["error"]["message"], kNameTooLong);
  std::size_t failed = 0;
  for (const auto& e : h.audit_entries()) {
    if (e.event_type != core::audit::logger::AuditEventType::ActionFailed) continue;
    ++failed;
    EXPECT_EQ(e.details, error);
  }
  EXPECT_EQ(failed, 2u);
}

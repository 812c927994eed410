// The test host driven through its pipes, as the page's browser tests and the end-to-end
// tests drive it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "../../support/test_host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using Host = quorvel::test::TestHost;

// The path comes from a macro that the build has to define. Tests that call a probe_ command pass
// this program. The others let Host start its default one, whose command list is two entries
// shorter, as the dump test below checks.
constexpr const char* kProbeHost = QUORVEL_TESTHOST_PROBE_PATH;

// Shows that the host runs requests side by side: a host that finished one call before it started
// the next would never get past the first barrier, and the first read would bring no answer.
TEST(TestHost, ThousandRequestsInFlightAtOnceEachAnsweredOnceWithItsId) {
  Host host(Host::Options{.program = kProbeHost});
  // No barrier call can answer until all 1,000 are running together.
  constexpr int kCount = 1000;
  std::string batch;
  std::set<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    // Ids alternate between the two allowed kinds, so 0 becomes the string "r-0" and 1 the number
    // 1. Both branches are wrapped in json because the conditional operator needs one common type.
    json id = i % 2 ? json(i) : json("r-" + std::to_string(i));
    // The serialised text is the key, quotes included. A host that answered id 1 as the string "1"
    // would therefore produce a key that is not in the expected set.
    expected.insert(id.dump());
    batch += json{{"id", id}, {"cmd", "probe_barrier"}, {"args", {{"group", "thousand"}, {"count", kCount}}}}.dump();
    batch += '\n';
  }
  // The whole batch has to go out before the first read. With one request held back the barrier
  // would stay closed, and the loop below would wait for answers that cannot come.
  host.send(batch);
  std::map<std::string, int> seen;
  for (int i = 0; i < kCount; ++i) {
    auto line = host.read_line();
    // ASSERT rather than EXPECT, since the next lines dereference the optional and an early end of
    // output leaves it empty.
    ASSERT_TRUE(line) << "answers so far: " << i;
    json reply = json::parse(*line);
    EXPECT_EQ(reply["ok"], true) << *line;
    EXPECT_TRUE(reply.contains("value") && reply["value"].is_null()) << *line;
    ++seen[reply["id"].dump()];
  }
  // Closing the input lets the host finish, which is what makes the following read reach the end
  // of the output instead of waiting for another line.
  host.close_stdin();
  EXPECT_EQ(host.read_line(), std::nullopt);  // nothing answered twice
  EXPECT_EQ(host.wait_exit(), 0);
  // Equal sizes together with the membership check in the loop make the two sets equal. Without
  // the size check a missing id could go unnoticed next to one that was answered twice.
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& [id, n] : seen) {
    EXPECT_TRUE(expected.count(id)) << id;
    EXPECT_EQ(n, 1) << id;
  }
}

TEST(TestHost, EventsFromBodiesReachStdoutWithTheirTarget) {
  Host host(Host::Options{.program = kProbeHost});
  // Two windows are named here: the outer one belongs to the request, the one inside args is the
  // event's target. They differ so that a host that mixed them up would print "mini-1" as the
  // target and fail the next check.
  host.send_line(R"({"id":1,"cmd":"probe_emit","window":"mini-1","args":{"event":"tab:removed","window":"main","payload":{"tabId":"t1","targetWindowId":"mini-1"}}})");
  // The event line is expected before the reply, so the body's output has to be written before its
  // result. read_json compares parsed values here, so key order does not matter for this pair.
  EXPECT_EQ(host.read_json(), json::parse(R"({"event":"tab:removed","window":"main","payload":{"tabId":"t1","targetWindowId":"mini-1"}})"));
  EXPECT_EQ(host.read_json(), json::parse(R"({"id":1,"ok":true,"value":null})"));
  host.send_line(R"({"id":2,"cmd":"probe_emit","args":{"event":"menu-event","payload":"open_settings"}})");
  // This pair is compared as raw text, which also pins the key order and the explicit null that
  // stands for an event without a target window.
  EXPECT_EQ(host.read_line(), R"({"event":"menu-event","window":null,"payload":"open_settings"})");
  EXPECT_EQ(host.read_line(), R"({"id":2,"ok":true,"value":null})");
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0);
}

// Every bad line must cost exactly one error reply and nothing more. The good request at the end
// proves that the host still serves after all of them.
TEST(TestHost, BadLinesGetAnErrorReplyAndTheHostGoesOn) {
  Host host;
  struct Case {
    std::string line;
    std::string reply;
  };
  // 200 opening and 200 closing brackets: well-formed JSON, nested deeply enough to be turned down
  // for its depth and not for its syntax.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The replies follow one rule about the id. It is echoed once the line has parsed and the id is
  // an integer or a string; otherwise it is null. So a duplicate field or too deep nesting gives
  // null although the line holds a usable id, while a missing `cmd` still gives 1.
  const std::vector<Case> cases = {
      {"not json", ""},  // the parser's own text; checked for shape below
      {"[1,2]", R"({"id":null,"ok":false,"error":"invalid request: expected a JSON object"})"},
      {R"({"cmd":"get_app_info"})", R"({"id":null,"ok":false,"error":"invalid request: missing field `id`"})"},
      {R"({"id":true,"cmd":"get_app_info"})",
       R"({"id":null,"ok":false,"error":"invalid request: `id` must be an integer or a string"})"},
      {R"({"id":1.5,"cmd":"get_app_info"})",
       R"({"id":null,"ok":false,"error":"invalid request: `id` must be an integer or a string"})"},
      {R"({"id":1})", R"({"id":1,"ok":false,"error":"invalid request: missing field `cmd`"})"},
      {R"({"id":"x","cmd":5})", R"({"id":"x","ok":false,"error":"invalid request: `cmd` must be a string"})"},
      {R"({"id":2,"cmd":"get_app_info","args":[1]})",
       R"({"id":2,"ok":false,"error":"invalid request: `args` must be an object"})"},
      {R"({"id":3,"cmd":"get_app_info","window":7})",
       R"({"id":3,"ok":false,"error":"invalid request: `window` must be a string"})"},
      {R"({"id":4,"cmd":"get_app_info","cmd":"list_profiles"})",
       R"({"id":null,"ok":false,"error":"invalid request: duplicate field `cmd`"})"},
      {R"({"id":4,"cmd":"get_app_info","args":{"x":[{"a":1,"a":2}]}})",
       R"({"id":null,"ok":false,"error":"invalid request: duplicate field `a`"})"},
      {R"({"id":5,"cmd":"get_app_info","args":)" + deep + "}",
       R"({"id":null,"ok":false,"error":"invalid request: recursion limit exceeded"})"},
      {R"({"id":6,"cmd":"list_profile"})", R"({"id":6,"ok":false,"error":"Command list_profile not found"})"},
      {R"({"id":7,"cmd":"Save_Profile","args":{}})", R"({"id":7,"ok":false,"error":"Command Save_Profile not found"})"},
      {R"({"id":8,"cmd":"get_clipboard_files","args":{"junk":[1,{"x":null}]}})", R"({"id":8,"ok":true,"value":[]})"},
  };
  for (const auto& c : cases) host.send_line(c.line);
  // Sent with send and its own newline, as raw bytes. The reply is checked loosely further down,
  // for the failure and the null id, and its message is left open.
  host.send("{\"id\":9,\"cmd\":\"get_\xff\xfe\"}\n");  // not UTF-8
  // No reply is read for these two lines: the answer after the one for the broken bytes must
  // already be that of id 10.
  host.send("\n   \n");                                 // blank lines are skipped
  host.send_line(R"({"id":10,"cmd":"get_app_info","args":{"ignored":1}})");
  // Replies come in request order here: each of these is answered at once or fails before
  // a task starts, except the last, which is the only task.
  for (const auto& c : cases) {
    auto line = host.read_line();
    ASSERT_TRUE(line) << c.line;
    // An empty expected reply marks the case whose message is the JSON parser's. Its id, its
    // failure flag and the fixed prefix are checked instead of the full text.
    if (c.reply.empty()) {
      json r = json::parse(*line);
      EXPECT_EQ(r["id"], nullptr);
      EXPECT_EQ(r["ok"], false);
      EXPECT_TRUE(r["error"].get<std::string>().starts_with("invalid request: ")) << *line;
    } else {
      EXPECT_EQ(*line, c.reply) << c.line;
    }
  }
  json bad_utf8 = host.read_json();
  EXPECT_EQ(bad_utf8["ok"], false);
  EXPECT_EQ(bad_utf8["id"], nullptr);
  EXPECT_EQ(host.read_line(), R"({"id":10,"ok":true,"value":{"version":"0.2.13"}})");
  host.close_stdin();
  EXPECT_EQ(host.read_line(), std::nullopt);
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(TestHost, LastLineWithoutNewlineIsServedBeforeExit) {
  Host host;
  // send adds no newline, so the end of the input is what completes this request. A host that
  // dropped an unfinished line would exit without the reply.
  host.send(R"({"id":"last","cmd":"get_app_info"})");
  host.close_stdin();
  EXPECT_EQ(host.read_line(), R"({"id":"last","ok":true,"value":{"version":"0.2.13"}})");
  EXPECT_EQ(host.read_line(), std::nullopt);
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(TestHost, DumpCommandsListsTheShippedCommands) {
  // Input is left open on purpose of the mode: the loop below reads until the output ends, so the
  // host must print its list and leave without waiting for requests.
  Host host({}, {"--dump-commands"});
  std::string text;
  while (auto line = host.read_line()) text += *line + "\n";
  EXPECT_EQ(host.wait_exit(), 0);
  json shipped = json::parse(text);
  std::vector<std::string> names;
  for (const auto& c : shipped) names.push_back(c.at("name").get<std::string>());
  // Comparing vectors checks order as well as content. The names are in alphabetical order, so a
  // new command has to be added here at its sorted place.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "agent_request", "cancel_transfer", "capture_screenshot", "close_forward", "close_session",
                       "close_window", "create_forward", "create_local_session", "create_mini_window", "create_session",
                       "delete_gateway", "delete_local_profile", "delete_profile",
                       "delete_profile_credential", "delete_service_token", "download_file", "find_merge_target",
                       "get_app_info", "get_audit_log", "get_clipboard_files", "get_gateway_credential",
                       "get_pending_merges", "get_pending_tab", "get_profile_credential", "get_third_party_licenses",
                       "get_window_info", "list_directory", "list_forwards", "list_gateways", "list_local_profiles",
                       "list_pending_approvals", "list_profiles", "list_sessions", "load_service_token", "load_window_layout",
                       "mcp_call_tool", "mcp_list_prompts", "mcp_list_servers", "mcp_list_tools",
                       "mcp_register_server", "mcp_relay_status", "mcp_setup_remote_access", "mcp_start_relay",
                       "mcp_start_server", "mcp_stop_relay", "mcp_stop_server", "mcp_teardown_remote_access",
                       "mcp_unregister_server", "mcp_update_server", "oauth_connect", "oauth_disconnect",
                       "oauth_list_providers", "oauth_status",
                       "open_in_browser", "read_remote_file", "request_merge_to_main", "respond_approval", "save_gateway", "save_local_profile",
                       "save_profile", "save_service_token", "save_window_canvas", "save_window_layout", "session_resize",
                       "session_write", "store_gateway_credential", "store_profile_credential", "transfer_tab", "upload_data", "upload_file",
                       "verify_service_token", "write_remote_file"}));
  // A name that is not found gives a null value, so the comparison below fails with a readable
  // difference instead of an exception.
  auto entry = [&](const std::string& name) {
    for (const auto& c : shipped) {
      if (c["name"] == name) return c;
    }
    return json();
  };
  EXPECT_EQ(entry("get_app_info"), json::parse(R"({"name":"get_app_info","args":[]})"));
  EXPECT_EQ(entry("capture_screenshot"),
            json::parse(R"({"name":"capture_screenshot","args":[{"key":"mode","type":"string","required":true}]})"));
  EXPECT_EQ(entry("open_in_browser"),
            json::parse(R"({"name":"open_in_browser","args":[{"key":"url","type":"string","required":true}]})"));
  EXPECT_EQ(entry("save_window_layout"),
            json::parse(R"({"name":"save_window_layout","args":[{"key":"layout","type":"WindowLayout","required":true}]})"));
  EXPECT_EQ(entry("store_gateway_credential"),
            json::parse(R"({"name":"store_gateway_credential","args":[{"key":"gatewayId","type":"string","required":true},)"
                        R"({"key":"kind","type":"string","required":true},{"key":"secret","type":"string","required":true}]})"));
  EXPECT_EQ(entry("save_service_token"),
            json::parse(R"({"name":"save_service_token","args":[{"key":"serviceId","type":"string","required":true},)"
                        R"({"key":"fields","type":"map<string>","required":true}]})"));
  EXPECT_EQ(entry("create_local_session"),
            json::parse(R"({"name":"create_local_session","args":[{"key":"request","type":"CreateLocalSessionRequest","required":true}]})"));
  EXPECT_EQ(entry("session_write"),
            json::parse(R"({"name":"session_write","args":[{"key":"sessionId","type":"string","required":true},)"
                        R"({"key":"data","type":"array<u8>","required":true}]})"));
  // The one entry checked here with an argument that may be left out: maxSize carries
  // "required":false, and its type is still listed as plain u64.
  EXPECT_EQ(entry("read_remote_file"),
            json::parse(R"({"name":"read_remote_file","args":[{"key":"sessionId","type":"string","required":true},)"
                        R"({"key":"remotePath","type":"string","required":true},{"key":"maxSize","type":"u64","required":false}]})"));
  EXPECT_EQ(entry("save_profile"),
            json::parse(R"({"name":"save_profile","args":[{"key":"profile","type":"SessionProfile","required":true}]})"));

  Host probe(Host::Options{.args = {"--dump-commands"}, .program = kProbeHost});
  text.clear();
  while (auto line = probe.read_line()) text += *line + "\n";
  json all = json::parse(text);
  // The two extra entries are probe_emit and probe_barrier, used by the tests above. Another
  // command added to the probe host changes this number.
  ASSERT_EQ(all.size(), shipped.size() + 2);
  auto barrier = std::find_if(all.begin(), all.end(), [](const json& c) { return c["name"] == "probe_barrier"; });
  ASSERT_NE(barrier, all.end());
  EXPECT_EQ(*barrier, json::parse(R"({"name":"probe_barrier","args":[{"key":"group","type":"string","required":true},)"
                                  R"({"key":"count","type":"u32","required":true}]})"));
}

TEST(TestHost, PagePolicyIsTheHeaderTheShellSendsWithAPage) {
  // Given the embedded scripts' hashes, it prints what the shell serves with the main page.
  auto ctx = quorvel::app::config::build_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  auto served = ctx->serve("/index.html");
  ASSERT_TRUE(served && served->csp);
  std::vector<std::string> hashes(ctx->assets.script_hashes().begin(), ctx->assets.script_hashes().end());
  // Without any hash the command line would hold the option alone, and the comparison would no
  // longer show that the hashes reach the policy.
  ASSERT_FALSE(hashes.empty());
  std::vector<std::string> args{"--page-policy"};
  args.insert(args.end(), hashes.begin(), hashes.end());
  Host host({}, args);
  EXPECT_EQ(host.read_line(), *served->csp);
  EXPECT_EQ(host.read_line(), std::nullopt);
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(TestHost, PagePolicyRefusesWhatIsNotAScriptHash) {
  // Each value breaks the form 'sha256-…' in one way: free policy text with a directive of its
  // own, an empty hash, a space inside, missing quotes, another algorithm.
  for (std::string bad : {"x; script-src *", "'sha256-'", "'sha256-ab c='", "sha256-abc=", "'sha384-abc='"}) {
    // A well-formed hash goes first, so the run has to be refused as a whole. Printing a policy
    // built from the good part would show up as a line on stdout.
    Host host({}, {"--page-policy", "'sha256-abc='", bad});
    EXPECT_EQ(host.read_line(), std::nullopt) << bad;
    EXPECT_EQ(host.wait_exit(), 2) << bad;
    EXPECT_NE(host.stderr_text().find("script hashes"), std::string::npos) << bad;
  }
}

TEST(TestHost, UnknownOptionIsRefused) {
  Host host({}, {"--bogus"});
  // The same exit code as for a refused hash, so the text on stderr is what tells the two apart.
  EXPECT_EQ(host.wait_exit(), 2);
  EXPECT_NE(host.stderr_text().find("usage:"), std::string::npos);
}

}  // namespace

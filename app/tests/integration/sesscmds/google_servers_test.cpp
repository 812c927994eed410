// The Gmail, Calendar and Drive servers through the test host: the sign-in against the
// loopback Google fake starts them, and an SDK agent of a local shell reaches them
// through the relay (read-only tools at once, the others after the user allows them).
#include "session_host.hpp"

#include "fixtures/fake_google.hpp"
#include "support/relay_agent.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace quorvel::test::sesscmds {
namespace {

namespace fs = std::filesystem;

// A HOME whose Google client is the fake's, and a host pointed at the fake.
struct GoogleHome {
  FakeGoogle google;
  TempDir home;

  GoogleHome() {
    fs::create_directories(home.path() / ".quorvel" / "oauth");
    write_text(home.path() / ".quorvel" / "oauth" / "google-client.json",
               std::string(R"({"client_id":")") + FakeGoogle::kClientId + R"(","client_secret":")" +
                   FakeGoogle::kClientSecret + R"("})");
  }
  std::unique_ptr<SessionHost> start() {
    return std::make_unique<SessionHost>(
        LineChild::Env{{"HOME", home.path().string()},
                       {"QUORVEL_FAKE_BROWSER_PAGE", (home.path() / "page.html").string()}},
        std::vector<std::string>{"--relay-port=0", "--google-base-url=" + google.base_url(),
                                 std::string("--url-opener=") + QUORVEL_FIXTURES_DIR + "/browser_follow.sh"});
  }
};

std::map<std::string, std::string> server_statuses(SessionHost& host) {
  std::map<std::string, std::string> out;
  for (const auto& s : host.value("mcp_list_servers")) out[s["config"]["id"]] = s["status"];
  return out;
}

TEST(GoogleServers, SignInStartsThemAndAnAgentReachesThem) {
  GoogleHome g;
  auto host = g.start();
  ASSERT_TRUE(host->value("oauth_connect", {{"provider", "google"}}).is_null());
  std::vector<std::string> started;
  for (const auto& e : host->events_named("mcp:server_started")) started.push_back(e.payload["serverId"]);
  EXPECT_EQ(started, (std::vector<std::string>{"gmail-builtin", "calendar-builtin", "drive-builtin"}));

  json port = host->value("mcp_start_relay");
  ASSERT_TRUE(port.is_number()) << port.dump();
  LocalShell shell = open_shell(*host, "a");
  RelayAgent agent(port.get<std::uint16_t>(), shell.token);
  ASSERT_EQ(agent.read()["op"], "connected");

  // Read-only: runs at once, no approval asked.
  g.google.add_file("f1", {{"id", "f1"}, {"name", "보고서.txt"}, {"mimeType", "text/plain"}, {"size", "3"}});
  ASSERT_TRUE(agent.call(1, "drive_search", {{"query", "name contains '보고서'"}}));
  auto found = agent.read();
  ASSERT_EQ(found["ok"], true) << found.dump();
  EXPECT_EQ(found["result"]["content"][0]["text"],
            "검색 결과 (1건):\n\nID: f1\n이름: 보고서.txt\nMIME: text/plain\n수정일: \n크기: 3");
  EXPECT_TRUE(host->events_named("agent:approval_required").empty());

  // Not read-only: waits for the user, and nothing reaches Google before "허용".
  ASSERT_TRUE(agent.call(2, "calendar_create_event",
                         {{"summary", "팀 회의"}, {"startDateTime", "2026-03-24T10:00:00+09:00"},
                          {"endDateTime", "2026-03-24T11:00:00+09:00"}}));
  json waiting;
  for (int i = 0; i < 600 && waiting.empty(); ++i) {
    waiting = host->value("list_pending_approvals");
    if (waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["capability"], (json{{"tool_call", {{"tool_name", "calendar_create_event"}}}}));
  EXPECT_TRUE(g.google.requests_to("/calendar/v3/calendars/primary/events").empty());
  EXPECT_FALSE(g.google.event("evt-1"));
  EXPECT_TRUE(host->value("respond_approval", {{"requestId", waiting[0]["id"]}, {"decision", "allow_once"}}).is_null());
  auto created = agent.read();
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string text = created["result"]["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("일정 생성 완료\nID: evt-")) << text;
  auto posts = g.google.requests_to("/calendar/v3/calendars/primary/events");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_NE(posts[0].body.find(R"("summary":"팀 회의")"), std::string::npos);

  // The issued access token stays out of the log.
  for (const auto& token : g.google.issued_tokens()) EXPECT_EQ(host->stderr_text().find(token), std::string::npos);
}

TEST(GoogleServers, TheRelayStartsOnlyTheServersOfTheGrantedScopes) {
  GoogleHome g;
  write_text(g.home.path() / ".quorvel" / "oauth" / "google.json",
             R"({"access_token":"a","refresh_token":"r","expires_at":4102444800,"email":"me@example.com",)"
             R"("granted_scopes":["https://www.googleapis.com/auth/gmail.readonly","openid"]})");
  auto host = g.start();
  ASSERT_TRUE(host->value("mcp_start_relay").is_number());
  auto s = server_statuses(*host);
  EXPECT_EQ(s["gmail-builtin"], "running");
  EXPECT_NE(s["calendar-builtin"], "running");
  EXPECT_NE(s["drive-builtin"], "running");
}

}  // namespace
}  // namespace quorvel::test::sesscmds

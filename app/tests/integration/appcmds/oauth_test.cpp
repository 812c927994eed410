// The OAuth commands through the test host, over token files in a temporary HOME; the
// sign-in against the loopback Google fake, with a stand-in browser that follows the
// consent page's redirect.
#include "fixtures/fake_google.hpp"
#include "host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

namespace quorvel::test::appcmds {
namespace {

namespace fs = std::filesystem;

// Covers the states of the token file with one running host, so a changed file must show in the
// next answer without a restart.
TEST(OAuthCommands, StatusFollowsTheTokenFile) {
  Host host;
  const fs::path dir = host.home() / ".quorvel" / "oauth";
  const fs::path file = dir / "google.json";
  // Neither the file nor its directory exists yet, and that is a plain disconnected answer, not an
  // error.
  EXPECT_EQ(host.value("oauth_status", {{"provider", "google"}}), json::parse(R"({"status":"disconnected"})"));

  fs::create_directories(dir);
  // One content of the token file and the exact answer it must give. A missing or null e-mail
  // becomes "unknown", missing scopes become an empty list, and an expiry in the past still counts
  // as connected.
  struct Case {
    const char* what;
    std::string file;
    std::string answer;  // the whole reply value or error, as text
  };
  const std::vector<Case> cases = {
      {"connected, no e-mail",
       R"({"access_token":"ya29.a","refresh_token":"1//r","expires_at":1700000000,"email":null,"granted_scopes":["openid","email"]})",
       R"({"status":"connected","email":"unknown","expires_at":1700000000,"granted_scopes":["openid","email"]})"},
      {"connected, e-mail missing and long expired",
       R"({"access_token":"a","refresh_token":"r","expires_at":1})",
       R"({"status":"connected","email":"unknown","expires_at":1,"granted_scopes":[]})"},
      {"connected with e-mail",
       R"({"access_token":"a","refresh_token":"r","expires_at":4102444800,"email":"kim@example.test","granted_scopes":["s"]})",
       R"({"status":"connected","email":"kim@example.test","expires_at":4102444800,"granted_scopes":["s"]})"},
  };
  for (const auto& c : cases) {
    write_text(file, c.file);
    // Members in their fixed order after `status`.
    EXPECT_EQ(host.value_text("oauth_status", {{"provider", "google"}}), c.answer) << c.what;
    // Asking for the status must leave the file as it was, byte for byte; defaults filled into the
    // answer are not saved.
    EXPECT_EQ(read_text(file), c.file) << "status wrote to the token file: " << c.what;
  }

  write_text(file, "{not json");
  std::string error = host.error("oauth_status", {{"provider", "google"}});
  EXPECT_TRUE(error.starts_with("저장소 오류: 역직렬화 실패: ")) << error;
  // Only the prefix is fixed. The greater length proves that some detail of the parse error
  // follows it.
  EXPECT_GT(error.size(), std::string("저장소 오류: 역직렬화 실패: ").size());

  fs::remove(file);
  // A directory under the file's name tells an unreadable token file from a missing one: the first
  // is an error, the second means disconnected.
  fs::create_directory(file);  // there, but no file to read
  error = host.error("oauth_status", {{"provider", "google"}});
  EXPECT_TRUE(error.starts_with("저장소 오류: 파일 읽기 실패: ")) << error;
}

// Ids are compared exactly, with case, and the error repeats the given id unchanged. "../google"
// is refused as an unknown id too.
TEST(OAuthCommands, OnlyGoogleIsAProvider) {
  Host host;
  for (const char* id : {"github", "Google", "", "../google"}) {
    EXPECT_EQ(host.error("oauth_status", {{"provider", id}}), std::string("프로바이더를 찾을 수 없음: ") + id) << id;
  }
  EXPECT_EQ(host.error("oauth_status", json::object()), "command oauth_status missing required key provider");
  // Compared as text, so the order of the members is checked as well.
  EXPECT_EQ(host.value_text("oauth_list_providers"), R"([{"displayName":"Google","id":"google"}])");
}

// Gives the permission bits alone, without the file type, so a regular file with mode 0600
// compares equal to 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A host whose Google is the fake and whose browser is browser_follow.sh, started
// under umask 0 with debug logging.
struct GoogleHost {
  // The order of the members matters. page is built from home, and destruction runs backwards, so
  // the host ends before its home directory and the fake Google go away.
  FakeGoogle google;
  TempDir home;
  fs::path page = home.path() / "browser-page.html";
  std::unique_ptr<Host> host;

  GoogleHost() {
    fs::create_directories(home.path() / ".quorvel" / "oauth");
    // The client file is in place before the host starts. Its extra project_id must do no harm and
    // does not show up in the Gmail key file checked later.
    write_text(home.path() / ".quorvel" / "oauth" / "google-client.json",
               std::string(R"({"client_id":")") + FakeGoogle::kClientId + R"(","client_secret":")" +
                   FakeGoogle::kClientSecret + R"(","project_id":"ignored"})");
    // The child inherits the umask at its start. With 0 nothing is masked, so owner-only files can
    // only come from modes the host asks for itself. The test process gets its old value back
    // afterwards.
    const mode_t old = ::umask(0);
    host = std::make_unique<Host>(
        LineChild::Env{{"HOME", home.path().string()}, {"QUORVEL_LOG", "debug"}, {"QUORVEL_FAKE_BROWSER_PAGE", page.string()}},
        std::vector<std::string>{"--google-base-url=" + google.base_url(),
                                 std::string("--url-opener=") + QUORVEL_FIXTURES_DIR + "/browser_follow.sh"});
    ::umask(old);
  }
  fs::path token_file() const { return home.path() / ".quorvel" / "oauth" / "google.json"; }
  fs::path gmail(const char* name) const { return home.path() / ".gmail-mcp" / name; }
  // Collects the ids into a set for membership checks; order and duplicates are lost.
  std::set<std::string> server_ids() {
    std::set<std::string> ids;
    for (const auto& s : host->value("mcp_list_servers")) ids.insert(s["config"]["id"].get<std::string>());
    return ids;
  }
};

// Walks through one sign-in and sign-out. The steps build on each other: the tokens issued by the
// fake are compared with the files, then with the revocations, and at the end searched for in the
// log and events.
TEST(OAuthCommands, ConnectAndDisconnectGoogle) {
  GoogleHost g;
  Host& host = *g.host;
  EXPECT_TRUE(host.value("oauth_connect", {{"provider", "google"}}).is_null());
  // The files and tokens are examined only after this event, which marks the sign-in as complete.
  auto connected = host.wait_event([](const HostEvent& e) { return e.name == "oauth:connected"; });
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->payload, json::parse(R"({"email":"user@example.com","provider":"google"})"));
  EXPECT_EQ(g.google.pkce_verified(), 1u);
  const auto issued = g.google.issued_tokens();
  // The first token is the access token and the second the refresh token; the checks below rely on
  // that order.
  ASSERT_EQ(issued.size(), 2u);

  // The token file and both Gmail files, owner-only although the umask allowed all.
  for (const fs::path& p : {g.token_file(), g.gmail("gcp-oauth.keys.json"), g.gmail("credentials.json")}) {
    EXPECT_EQ(mode_of(p), 0600u) << p;
  }
  const json tokens = json::parse(read_text(g.token_file()));
  EXPECT_EQ(tokens["access_token"], issued[0]);
  EXPECT_EQ(tokens["refresh_token"], issued[1]);
  EXPECT_EQ(tokens["email"], "user@example.com");
  const std::uint64_t expires_at = tokens["expires_at"].get<std::uint64_t>();
  // Compared as text to pin the layout as well: two-space indent, members sorted by name, no final
  // newline. The token file counts in seconds and this one in milliseconds, so 1700000000 becomes
  // 1700000000000.
  EXPECT_EQ(read_text(g.gmail("credentials.json")),
            "{\n  \"access_token\": \"" + issued[0] + "\",\n  \"expiry_date\": " + std::to_string(expires_at * 1000) +
                ",\n  \"refresh_token\": \"" + issued[1] + "\",\n  \"token_type\": \"Bearer\"\n}");
  // Both addresses carry the fake's base URL, so the option given to the host also reaches the
  // file written for the Gmail server.
  EXPECT_EQ(read_text(g.gmail("gcp-oauth.keys.json")),
            "{\n  \"installed\": {\n    \"auth_uri\": \"" + g.google.base_url() +
                "/o/oauth2/v2/auth\",\n    \"client_id\": \"fake-client.apps\",\n    \"client_secret\": \"" +
                FakeGoogle::kClientSecret + "\",\n    \"redirect_uris\": [\n      \"http://localhost\"\n    ],\n"
                "    \"token_uri\": \"" + g.google.base_url() + "/token\"\n  }\n}");
  EXPECT_EQ(host.value("oauth_status", {{"provider", "google"}})["status"], "connected");
  // The browser was shown the receiver's success page (curl may still be writing it).
  for (int i = 0; i < 100 && read_text(g.page).find("</html>") == std::string::npos; ++i) {
    // Waits at most 100 times 50 ms, about five seconds. If the page never completes, the check
    // after the loop reports it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(read_text(g.page).find("인증 완료!"), std::string::npos);
  // The three Google servers came up, in this order, and none failed.
  std::vector<std::string> started;
  for (const auto& e : host.events_named("mcp:server_started")) started.push_back(e.payload["serverId"].get<std::string>());
  // Compares the whole list, so an additional start event or a repeated one fails as well.
  EXPECT_EQ(started, (std::vector<std::string>{"gmail-builtin", "calendar-builtin", "drive-builtin"}));
  for (const char* line : {"Gmail MCP 서버 시작 실패: ", "Calendar MCP 서버 시작 실패: ", "Drive MCP 서버 시작 실패: "}) {
    EXPECT_EQ(host.stderr_text().find(line), std::string::npos) << line;
  }

  EXPECT_TRUE(host.value("oauth_disconnect", {{"provider", "google"}}).is_null());
  auto disconnected = host.wait_event([](const HostEvent& e) { return e.name == "oauth:disconnected"; });
  ASSERT_TRUE(disconnected.has_value());
  EXPECT_EQ(disconnected->payload, json::parse(R"({"provider":"google"})"));
  auto revoked = g.google.requests_to("/revoke");
  // Both tokens are revoked, one request each, the access token first.
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(parse_form(revoked[0].body)["token"], issued[0]);
  EXPECT_EQ(parse_form(revoked[1].body)["token"], issued[1]);
  EXPECT_FALSE(fs::exists(g.token_file()));
  EXPECT_FALSE(fs::exists(g.gmail("credentials.json")));
  // Signing out removes the tokens but keeps the client keys, which belong to the application and
  // not to the account.
  EXPECT_TRUE(fs::exists(g.gmail("gcp-oauth.keys.json")));
  EXPECT_EQ(host.value("oauth_status", {{"provider", "google"}}), json::parse(R"({"status":"disconnected"})"));
  const auto ids = g.server_ids();
  for (const char* id : {"gmail-builtin", "calendar-builtin", "drive-builtin"}) EXPECT_EQ(ids.count(id), 0u) << id;
  // The built-in server that has nothing to do with Google must survive, which shows that the
  // removal is selective.
  EXPECT_EQ(ids.count("system-builtin"), 1u);

  // No secret of the sign-in reaches the debug log, an answer or an event.
  auto exchange = parse_form(g.google.requests_to("/token").at(0).body);
  std::vector<std::string> secrets = {FakeGoogle::kClientSecret, exchange["code"], exchange["code_verifier"]};
  secrets.insert(secrets.end(), issued.begin(), issued.end());
  std::string seen = host.stderr_text();
  for (const auto& e : host.events()) seen += e.payload.dump();
  for (const auto& s : secrets) {
    // Guards the search itself: an empty string is found in any text, and a very short one could
    // turn up by chance.
    ASSERT_GT(s.size(), 8u);
    EXPECT_EQ(seen.find(s), std::string::npos) << s;
  }
  EXPECT_NE(seen.find("DEBUG"), std::string::npos);  // the log was on
}

TEST(OAuthCommands, UnknownProviderFails) {
  GoogleHost g;
  Host& host = *g.host;
  for (const char* id : {"github", "Google"}) {
    EXPECT_EQ(host.error("oauth_connect", {{"provider", id}}), std::string("프로바이더를 찾을 수 없음: ") + id);
    // The provider is part of the condition, so the event of the first pass cannot satisfy the
    // wait in the second.
    auto err = host.wait_event([&](const HostEvent& e) { return e.name == "oauth:error" && e.payload["provider"] == id; });
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->payload, (json{{"error", std::string("프로바이더를 찾을 수 없음: ") + id}, {"provider", id}}));
    EXPECT_EQ(host.error("oauth_disconnect", {{"provider", id}}), std::string("프로바이더를 찾을 수 없음: ") + id);
  }
  // A refused disconnect reports its error in the answer alone and must not announce a sign-out.
  EXPECT_TRUE(host.events_named("oauth:disconnected").empty());
  // The fake saw no request at all, neither a consent page nor a revocation, so the id is rejected
  // before Google is contacted.
  EXPECT_TRUE(g.google.server.requests().empty());  // no browser was opened
  // The disconnect took the Google servers out whatever the provider.
  EXPECT_EQ(g.server_ids().count("gmail-builtin"), 0u);
  EXPECT_EQ(host.error("oauth_connect", json::object()), "command oauth_connect missing required key provider");
}

}  // namespace
}  // namespace quorvel::test::appcmds

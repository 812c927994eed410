// OAuth records, the token files, the manager's status and built-in configurations, and
// the Google provider's client settings.
#include "oauth/google.hpp"
#include "oauth/manager.hpp"
#include "oauth/provider.hpp"
#include "oauth/store.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace quorvel::core;
using oauth::OAuthError;
using oauth::OAuthManager;
using oauth::OAuthStatus;
using oauth::OAuthTokens;
using oauth::OAuthTokenStore;
using quorvel::test::read_text;
using quorvel::test::HomeGuard;
using quorvel::test::TempDir;
using quorvel::test::UmaskGuard;
using quorvel::test::write_text;
namespace fs = std::filesystem;

namespace {

// Returns the permission bits alone, without the file type. A failing stat is recorded as a test
// failure but does not stop the caller.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A record with two recognisable token texts, which the status test later searches for to show
// that they do not leak into its output.
OAuthTokens tokens(std::optional<std::string> email, std::uint64_t expires_at = 4102444800) {
  return OAuthTokens{"ya29.access", "1//refresh", expires_at, std::move(email),
                     {"https://www.googleapis.com/auth/gmail.readonly", "https://www.googleapis.com/auth/calendar"}};
}

// Members follow the declaration, not the alphabet, in both the pretty and the compact form. A
// missing e-mail is written as null and an empty scope list as [], so each member is present in
// the file.
TEST(OAuthTokens, FileTextIsPrettyInDeclaredOrder) {
  EXPECT_EQ(util::json::write_pretty(tokens("a@example.com", 17)),
            "{\n"
            "  \"access_token\": \"ya29.access\",\n"
            "  \"refresh_token\": \"1//refresh\",\n"
            "  \"expires_at\": 17,\n"
            "  \"email\": \"a@example.com\",\n"
            "  \"granted_scopes\": [\n"
            "    \"https://www.googleapis.com/auth/gmail.readonly\",\n"
            "    \"https://www.googleapis.com/auth/calendar\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(util::json::write(OAuthTokens{"a", "", 0, std::nullopt, {}}),
            R"({"access_token":"a","refresh_token":"","expires_at":0,"email":null,"granted_scopes":[]})");
}

// Access token, refresh token and expiry are required; e-mail and scopes may be left out. Unknown
// members and a different order are accepted, but a repeated member is an error instead of the
// last one winning.
TEST(OAuthTokens, StrictReading) {
  struct Case {
    const char* text;
    std::optional<OAuthTokens> read;  // none: the read fails
  };
  // The expiry covers the full unsigned 64-bit range: 18446744073709551615 is read exactly, and
  // one more fails instead of wrapping to 0 or being rounded. Null is accepted for the e-mail but
  // not for the scopes, which must be either a list or absent.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":5})", OAuthTokens{"a", "r", 5, std::nullopt, {}}},
      {R"({"access_token":"a","refresh_token":"","expires_at":5,"email":null,"granted_scopes":["s"],"extra":{"x":1}})",
       OAuthTokens{"a", "", 5, std::nullopt, {"s"}}},
      {R"({"granted_scopes":[],"email":"e","expires_at":18446744073709551615,"refresh_token":"r","access_token":"a"})",
       OAuthTokens{"a", "r", 18446744073709551615ull, "e", {}}},
      {"{}", std::nullopt},
      {R"({"refresh_token":"r","expires_at":5})", std::nullopt},
      {R"({"access_token":"a","expires_at":5})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":-1})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1.5})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":18446744073709551616})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"5"})", std::nullopt},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":5})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":5,"granted_scopes":null})", std::nullopt},
      {R"([{"access_token":"a","refresh_token":"r","expires_at":5}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = util::json::read<OAuthTokens>(c.text);
    // A row without an expected record checks just that reading fails, so the wording of the
    // reader's message may change freely.
    if (c.read) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.read) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

// The status replaces a missing e-mail with the text "unknown", so a connected status has an
// e-mail text in either case. The expiry is copied as it is, even when it lies in the past.
TEST(OAuthStatusAndError, Texts) {
  EXPECT_EQ(util::json::write(OAuthStatus::disconnected()), R"({"status":"disconnected"})");
  EXPECT_EQ(util::json::write(OAuthStatus::connected_with(tokens(std::nullopt, 9))),
            R"({"status":"connected","email":"unknown","expires_at":9,"granted_scopes":)"
            R"(["https://www.googleapis.com/auth/gmail.readonly","https://www.googleapis.com/auth/calendar"]})");
  EXPECT_EQ(util::json::write(OAuthStatus::connected_with(OAuthTokens{"a", "r", 1, "me@x", {}})),
            R"({"status":"connected","email":"me@x","expires_at":1,"granted_scopes":[]})");

  using K = OAuthError::Kind;
  // Timeout and Cancelled display a bare phrase; the other kinds put their own prefix in front of
  // the detail text. Callers and tests compare these texts, so a change of wording shows up in
  // many places.
  const std::pair<OAuthError, std::string> errors[] = {
      {{K::HttpRequest, "x"}, "HTTP 요청 실패: x"},       {{K::TokenExchange, "x"}, "토큰 교환 실패: x"},
      {{K::Timeout, ""}, "인증 타임아웃"},                {{K::Cancelled, ""}, "인증 취소"},
      {{K::RevokeFailed, "x"}, "토큰 폐기 실패: x"},      {{K::ProviderNotFound, "x"}, "프로바이더를 찾을 수 없음: x"},
      {{K::Storage, "x"}, "저장소 오류: x"},              {{K::BrowserOpen, "x"}, "브라우저 열기 실패: x"},
  };
  for (const auto& [e, text] : errors) EXPECT_EQ(e.display(), text);
}

// Follows one token file through its life: absent, saved, widened from outside, saved again and
// removed. The steps build on each other, so their order matters.
TEST(OAuthTokenStore, FilesAreOwnerOnlyAndReplacedWhole) {
  TempDir tmp;
  UmaskGuard umask(0);  // the modes must not depend on the process's mask
  const fs::path data = tmp.path() / ".quorvel";
  OAuthTokenStore store(data / "oauth");

  // Nothing stored: no tokens, nothing created.
  EXPECT_EQ(store.load("google").value(), std::nullopt);
  // An absent file is an empty result, not an error, and looking for it must not create the
  // directories.
  EXPECT_FALSE(fs::exists(data));

  ASSERT_TRUE(store.save("google", tokens(std::nullopt)));
  const fs::path file = data / "oauth" / "google.json";
  // The first save creates both missing levels, and the outer data directory gets the private mode
  // too, not just the store's own.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "oauth"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string text = read_text(file);
  EXPECT_EQ(text, util::json::write_pretty(tokens(std::nullopt)));
  // The file ends with the closing brace, without a newline, exactly as write_pretty returns it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"email\": null"), std::string::npos);
  EXPECT_EQ(store.load("google").value(), tokens(std::nullopt));

  // A file left with a wider mode is narrowed by the next save; an unknown key is dropped.
  write_text(file, R"({"access_token":"old","refresh_token":"","expires_at":1,"unknown":true})");
  // Set explicitly so that the next save has a wider mode to correct; a save that kept the mode of
  // the existing file would fail the check below.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(store.load("google").value(), (OAuthTokens{"old", "", 1, std::nullopt, {}}));
  // Reading into the record and writing it back is what loses the unknown key, as the record has
  // no place for it.
  ASSERT_TRUE(store.save("google", *store.load("google").value()));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_text(file).find("unknown"), std::string::npos);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "oauth"), fs::directory_iterator()), 1);

  ASSERT_TRUE(store.remove("google"));
  EXPECT_FALSE(fs::exists(file));
  // Removing is repeatable, so a caller need not check first whether a token file exists.
  EXPECT_TRUE(store.remove("google"));  // already gone: still success
}

// Store errors are plain texts made of the step that failed and the reason. The manager wraps such
// texts in its Storage kind.
TEST(OAuthTokenStore, Failures) {
  TempDir tmp;
  OAuthTokenStore store(tmp.path() / "oauth");
  // A directory under the file's name makes loading, saving and removing fail alike, without
  // relying on permissions, which would not stop a test run as root.
  fs::create_directories(tmp.path() / "oauth" / "google.json");  // a directory where the file belongs
  EXPECT_EQ(store.load("google").error(), "파일 읽기 실패: Is a directory");
  EXPECT_EQ(store.remove("google").error(), "파일 삭제 실패: Is a directory");
  // rfind with position 0 tests for a prefix. The reason behind it is left open here, unlike in
  // the two checks above.
  EXPECT_EQ(store.save("google", tokens("a")).error().rfind("파일 쓰기 실패: ", 0), 0u);

  // An empty object is valid JSON but lacks the required members, so the error comes from
  // decoding, not from reading the file.
  write_text(tmp.path() / "oauth" / "bad.json", "{}");
  EXPECT_EQ(store.load("bad").error().rfind("역직렬화 실패: ", 0), 0u) << store.load("bad").error();
  // The lone byte 0xE9 is not valid UTF-8. That is noticed while the file is read, before any JSON
  // is parsed, hence the file-read prefix.
  write_text(tmp.path() / "oauth" / "latin1.json", "{\"access_token\":\"\xe9\"}");
  EXPECT_EQ(store.load("latin1").error(), "파일 읽기 실패: stream did not contain valid UTF-8");

  // A plain file stands where a parent directory is needed, so the save stops while creating
  // directories and never reaches the write.
  write_text(tmp.path() / "blocker", "");
  OAuthTokenStore blocked(tmp.path() / "blocker" / "oauth");
  EXPECT_EQ(blocked.save("google", tokens("a")).error(), "디렉토리 생성 실패: Not a directory");
}

// The status is worked out from the token file on each call: the one manager built here has to
// follow the file as it changes from row to row.
TEST(OAuthManager, Status) {
  TempDir tmp;
  const fs::path data = tmp.path() / ".quorvel";
  const fs::path file = data / "oauth" / "google.json";
  OAuthManager manager(data);
  struct Case {
    const char* name;
    std::optional<std::string> file_text;  // none: no token file
    std::string provider;
    std::string expected;  // the status JSON, or the error's display text
  };
  // An expired token still counts as connected, because the status reports the expiry without
  // judging it. An unknown provider is an error whether or not another provider's token file
  // exists.
  const Case cases[] = {
      {"before any sign-in", std::nullopt, "google", R"({"status":"disconnected"})"},
      {"unknown provider", std::nullopt, "github", "프로바이더를 찾을 수 없음: github"},
      {"empty provider id", std::nullopt, "", "프로바이더를 찾을 수 없음: "},
      {"no e-mail", R"({"access_token":"a","refresh_token":"r","expires_at":4102444800,"email":null})", "google",
       R"({"status":"connected","email":"unknown","expires_at":4102444800,"granted_scopes":[]})"},
      {"expired long ago", R"({"access_token":"a","refresh_token":"","expires_at":1,"email":"me@x","granted_scopes":["s"]})",
       "google", R"({"status":"connected","email":"me@x","expires_at":1,"granted_scopes":["s"]})"},
      {"unknown provider with a token file present", R"({"access_token":"a","refresh_token":"r","expires_at":1})",
       "github", "프로바이더를 찾을 수 없음: github"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, so that rows without a file text really start with an empty
    // disk.
    fs::remove_all(data);
    if (c.file_text) {
      fs::create_directories(file.parent_path());
      write_text(file, *c.file_text);
    }
    // Success and failure share one expected column: the status as JSON, or the display text of
    // the error.
    auto s = manager.status(c.provider);
    EXPECT_EQ(s ? util::json::write(*s) : s.error().display(), c.expected);
    // Limited to rows without a file, since in the others the test itself has created the
    // directory.
    if (!c.file_text) {
      EXPECT_FALSE(fs::exists(data)) << "status created something on disk";
    }
  }

  fs::create_directories(file.parent_path());
  write_text(file, R"({"access_token":"a", broken)");
  auto broken = manager.status("google");
  ASSERT_FALSE(broken);
  // Two layers are visible: the store's message sits unchanged in text, and display puts the
  // Storage prefix in front of it. A damaged file is thus an error, not a disconnected status.
  EXPECT_EQ(broken.error().kind, OAuthError::Kind::Storage);
  EXPECT_EQ(broken.error().text.rfind("역직렬화 실패: ", 0), 0u) << broken.error().text;
  EXPECT_EQ(broken.error().display().rfind("저장소 오류: 역직렬화 실패: ", 0), 0u);
  EXPECT_EQ(read_text(file), R"({"access_token":"a", broken)");  // left untouched

  // The status never carries the tokens themselves.
  write_text(file, util::json::write_pretty(tokens("me@x")));
  const std::string shown = util::json::write(manager.status("google").value());
  EXPECT_EQ(shown.find("ya29.access"), std::string::npos);
  EXPECT_EQ(shown.find("1//refresh"), std::string::npos);
}

// The lookup by id returns null for an unknown provider, where status returns an error for the
// same id.
TEST(OAuthManager, ProvidersAndBuiltinConfigurations) {
  TempDir tmp;
  OAuthManager manager(tmp.path());
  EXPECT_EQ(manager.list_providers(), (std::vector<std::pair<std::string, std::string>>{{"google", "Google"}}));
  ASSERT_NE(manager.provider("google"), nullptr);
  EXPECT_EQ(manager.provider("github"), nullptr);
  EXPECT_EQ(manager.store().dir(), tmp.path() / "oauth");

  // Holds the address of the builder rather than a finished configuration, so the loop can call it
  // twice and compare.
  struct Row {
    mcp::types::McpServerConfig (*build)();
    const char* id;
    const char* name;
    const char* handler;
    bool auto_start;
  };
  // The rows stand in the order of builtin_server_configs, and only the system and fetch servers
  // start by themselves. Adding a built-in server means adding a row at the same position here.
  const Row rows[] = {
      {&OAuthManager::gmail_mcp_server_config, "gmail-builtin", "Gmail", "gmail", false},
      {&OAuthManager::calendar_mcp_server_config, "calendar-builtin", "Google Calendar", "calendar", false},
      {&OAuthManager::drive_mcp_server_config, "drive-builtin", "Google Drive", "drive", false},
      {&OAuthManager::system_mcp_server_config, "system-builtin", "System Tools", "system", true},
      {&OAuthManager::fetch_mcp_server_config, "fetch-builtin", "HTTP Fetch", "fetch", true},
      {&OAuthManager::slack_mcp_server_config, "slack-builtin", "Slack", "slack", false},
      {&OAuthManager::notion_mcp_server_config, "notion-builtin", "Notion", "notion", false},
      {&OAuthManager::jira_mcp_server_config, "jira-builtin", "Jira", "jira", false},
      {&OAuthManager::github_mcp_server_config, "github-builtin", "GitHub", "github", false},
  };
  const auto all = OAuthManager::builtin_server_configs();
  // Must stop the test on a mismatch, because the loop uses the row index to reach into the list.
  ASSERT_EQ(all.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.id);
    mcp::types::McpServerConfig c = r.build();
    EXPECT_EQ(c.id, r.id);
    EXPECT_EQ(c.name, r.name);
    // A built-in server is chosen by its handler name alone, which is why the command, arguments
    // and environment below are empty.
    EXPECT_EQ(c.transport, mcp::types::TransportType(mcp::types::BuiltinTransport{r.handler}));
    EXPECT_EQ(c.autoStart, r.auto_start);
    EXPECT_EQ(c.command, std::nullopt);
    EXPECT_TRUE(c.args.empty());
    EXPECT_TRUE(c.env.empty());
    EXPECT_EQ(c.sessionId, std::nullopt);
    EXPECT_EQ(all[i], c);  // registration order
    // A new value each time: changing one leaves the next untouched.
    c.autoStart = !c.autoStart;
    // The copy above was changed first; a builder handing out shared state would now return the
    // flipped value.
    EXPECT_EQ(r.build().autoStart, r.auto_start);
  }
}

// The client comes from the file as a whole or not at all. Without a usable file the provider
// quietly takes the build's default client, and construction does not fail.
TEST(GoogleOAuthProvider, ClientSettingsFile) {
  TempDir tmp;
  const oauth::GoogleOAuthProvider fallback(std::nullopt);  // the build's default client
  EXPECT_EQ(fallback.id(), "google");
  EXPECT_EQ(fallback.display_name(), "Google");
  EXPECT_EQ(fallback.scopes(), (std::vector<std::string>{"https://www.googleapis.com/auth/gmail.readonly",
                                                         "https://www.googleapis.com/auth/calendar",
                                                         "https://www.googleapis.com/auth/drive.file"}));
  const fs::path file = tmp.path() / "google-client.json";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file at all
    std::optional<std::pair<std::string, std::string>> used;  // none: the default client
  };
  // With "client_secret" missing, the file's "cid" is ignored too, so an id is not paired with a
  // secret from elsewhere. A final newline is fine, but a second value after the object makes the
  // file unusable. Empty texts are values like others and do not bring back the default.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"both members and extras", R"({"installed":{},"client_id":"cid.apps","client_secret":"sec","x":1})" "\n",
       std::pair<std::string, std::string>{"cid.apps", "sec"}},
      {"empty texts are taken too", R"({"client_id":"","client_secret":""})", std::pair<std::string, std::string>{"", ""}},
      {"no client_secret", R"({"client_id":"cid"})", std::nullopt},
      {"invalid JSON", R"({"client_id":"cid",)", std::nullopt},
      {"a member of another type", R"({"client_id":"cid","client_secret":7})", std::nullopt},
      {"not an object", R"(["cid","sec"])", std::nullopt},
      {"more after the object", R"({"client_id":"cid","client_secret":"sec"} {})", std::nullopt},
      {"not UTF-8", "{\"client_id\":\"c\xff\",\"client_secret\":\"s\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    if (c.text) write_text(file, *c.text);
    const oauth::GoogleOAuthProvider p(file);
    // Rows without a pair of their own expect the default client, read from the fallback provider
    // so that its values need not be written down here.
    const auto expected = c.used.value_or(std::pair{fallback.client_id(), fallback.client_secret().expose()});
    EXPECT_EQ(p.client_id(), expected.first);
    EXPECT_EQ(p.client_secret().expose(), expected.second);
  }
  fs::remove_all(file);
  fs::create_directories(file);  // a directory where the file belongs
  // A path that exists but cannot be read as a file ends in the default client as well.
  EXPECT_EQ(oauth::GoogleOAuthProvider(file).client_id(), fallback.client_id());
}

// Without an argument the provider looks under HOME, so the guard has to be in place before the
// path is asked for or a provider is built.
TEST(GoogleOAuthProvider, ReadsTheFileUnderTheHomeDirectory) {
  TempDir home;
  HomeGuard guard(home.path());
  EXPECT_EQ(oauth::default_google_client_file(), home.path() / ".quorvel" / "oauth" / "google-client.json");
  fs::create_directories(home.path() / ".quorvel" / "oauth");
  write_text(home.path() / ".quorvel" / "oauth" / "google-client.json",
             R"({"client_id":"from-home","client_secret":"s3"})");
  EXPECT_EQ(oauth::GoogleOAuthProvider().client_id(), "from-home");
  // The manager's provider is built the same way.
  OAuthManager manager(home.path() / ".quorvel");
  // The manager hands out the general provider type, so a cast is needed to reach the client
  // settings. A null result would mean that a different class is registered under "google".
  const auto* google = dynamic_cast<const oauth::GoogleOAuthProvider*>(manager.provider("google"));
  ASSERT_NE(google, nullptr);
  EXPECT_EQ(google->client_id(), "from-home");
  EXPECT_EQ(google->client_secret().expose(), "s3");
}

}  // namespace

// oauth_status and oauth_list_providers through the test host, over token files in a
// temporary HOME.
#include "host.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::test::appcmds {
namespace {

namespace fs = std::filesystem;

TEST(OAuthCommands, StatusFollowsTheTokenFile) {
  Host host;
  const fs::path dir = host.home() / ".quorvel" / "oauth";
  const fs::path file = dir / "google.json";
  EXPECT_EQ(host.value("oauth_status", {{"provider", "google"}}), json::parse(R"({"status":"disconnected"})"));

  fs::create_directories(dir);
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
    EXPECT_EQ(read_text(file), c.file) << "status wrote to the token file: " << c.what;
  }

  write_text(file, "{not json");
  std::string error = host.error("oauth_status", {{"provider", "google"}});
  EXPECT_TRUE(error.starts_with("저장소 오류: 역직렬화 실패: ")) << error;
  EXPECT_GT(error.size(), std::string("저장소 오류: 역직렬화 실패: ").size());

  fs::remove(file);
  fs::create_directory(file);  // there, but no file to read
  error = host.error("oauth_status", {{"provider", "google"}});
  EXPECT_TRUE(error.starts_with("저장소 오류: 파일 읽기 실패: ")) << error;
}

TEST(OAuthCommands, OnlyGoogleIsAProvider) {
  Host host;
  for (const char* id : {"github", "Google", "", "../google"}) {
    EXPECT_EQ(host.error("oauth_status", {{"provider", id}}), std::string("프로바이더를 찾을 수 없음: ") + id) << id;
  }
  EXPECT_EQ(host.error("oauth_status", json::object()), "command oauth_status missing required key provider");
  EXPECT_EQ(host.value_text("oauth_list_providers"), R"([{"displayName":"Google","id":"google"}])");
}

}  // namespace
}  // namespace quorvel::test::appcmds

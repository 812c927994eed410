// The token of the GitHub, Notion and Slack servers, read from its file at every call.
#include "mcp/builtin/web_api.hpp"

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using namespace quorvel::core::mcp::builtin;

TEST(ServiceTokenReader, TokenFilesAreReadAnewAndTrimmed) {
  quorvel::test::TempDir home;
  quorvel::test::HomeGuard guard(home.path());
  const std::string missing = "GitHub 토큰이 없습니다. ~/.quorvel/github-token.txt에 Personal Access Token을 저장하세요";
  auto read = [&] {
    auto t = read_service_token("github", missing);
    return t ? "token:" + t->expose() : t.error().display();
  };
  const std::string no_token = "인증 필요: " + missing;
  EXPECT_EQ(read(), no_token);  // no directory yet
  auto dir = home.path() / ".quorvel";
  std::filesystem::create_directories(dir);
  auto file = dir / "github-token.txt";
  struct Case {
    std::string content, result;
  };
  const Case cases[] = {
      {"ghp_abc\n", "token:ghp_abc"},
      {"\r\n ghp_x y \t\n", "token:ghp_x y"},
      {" \n\n", "token:"},
      {"", "token:"},
      {"caf\xE9", no_token},      // not UTF-8
      {"ghp_a\nb\n", no_token},  // a line break inside would split the header
      {std::string(64 * 1024 + 1, 'a'), no_token},
  };
  for (const auto& c : cases) {  // each read sees the file as it is now
    quorvel::test::write_text(file, c.content);
    EXPECT_EQ(read(), c.result) << c.content.substr(0, 40);
  }
  std::filesystem::remove(file);
  EXPECT_EQ(read(), no_token);
  // Neither a directory nor a FIFO in its place: refused, and the FIFO does not hang.
  std::filesystem::create_directory(file);
  EXPECT_EQ(read(), no_token);
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read(), no_token);
  // A symlink to a regular file is followed.
  std::filesystem::remove(file);
  quorvel::test::write_text(dir / "elsewhere.txt", "ghp_linked\n");
  std::filesystem::create_symlink(dir / "elsewhere.txt", file);
  EXPECT_EQ(read(), "token:ghp_linked");
}

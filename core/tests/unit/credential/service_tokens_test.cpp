/*
 * Checks how service tokens are masked, trimmed, read, located, saved, loaded and deleted, and
 * which Jira addresses are accepted. Tests that touch the data directory first make a TempDir and
 * point the home directory at it with a HomeGuard, so paths resolve below a throwaway `.quorvel`.
 * File content is often written or read directly rather than through a save and load pair, which
 * pins the format on disk and the error texts apart from each other. Reads that could block on a
 * FIFO run under a time limit, and the case without any home runs in a forked child.
 */
#include "credential/service_tokens.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace quorvel::core::credential;

// Up to 8 bytes the whole token is hidden; from 9 on, at most 4 bytes stay at each end. In
// "ab가나다cd" (13 bytes) byte 4 falls inside 가, so the head backs up to 2 bytes, "ab"; 13-4=9 falls
// inside 다, so the tail starts later, at 11, "cd".
TEST(MaskToken, ByteCutsWithCharacterBoundaries) {
  struct Case {
    std::string token, mask;
  } cases[] = {
      {"", "****"},
      {"12345678", "****"},
      {"123456789", "1234***6789"},
      {"ghp_abcdefghijklmnop", "ghp_***mnop"},
      // 3-byte characters: a cut at byte 4 or at size-4 would split one, so the kept
      // ends shrink to whole characters.
      {"가나다라마", "가***마"},
      {"가나다", "가***다"},  // 9 bytes
      {"ab가나다cd", "ab***cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_token(c.token), c.mask) << c.token;
}

// What every reader of a token file does before using the token.
TEST(TrimToken, UnicodeWhiteSpaceAtBothEndsOnly) {
  using quorvel::core::util::trim_unicode_space;
  EXPECT_EQ(trim_unicode_space("  tok en\n"), "tok en");
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80tok\xC2\xA0"), "tok");  // U+3000, U+00A0
  EXPECT_EQ(trim_unicode_space(" \t\r\n "), "");
  EXPECT_EQ(trim_unicode_space("가"), "가");
}

// Runs `read` on a thread of its own, for at most 10 s. A read still blocked on `fifo`
// then is released by a writer's open, so a failing test does not hang; nullopt.
template <class F>
auto within_limit(const std::filesystem::path& fifo, F read) -> std::optional<decltype(read())> {
  // The launch policy forces a real thread; a deferred task would run inside the caller and could
  // block it past the limit.
  auto f = std::async(std::launch::async, std::move(read));
  if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return f.get();
  // O_NONBLOCK keeps this open from hanging in turn: on a FIFO that nobody is reading it fails at
  // once, which the check on w covers. When it succeeds, the close gives the reader end of file.
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
  // The read may use the caller's locals by reference, so it has to end before this returns.
  f.wait();
  return std::nullopt;
}

// Cases cover content, size, encoding and file type. Links are followed, so a link counts as what
// it points to: the one to the token reads normally, the one to the FIFO is refused, and a
// dangling one gives the same error as a missing file.
TEST(ReadTokenFile, OnlyRegularFilesWithinTheLimitAndWithoutBlocking) {
  quorvel::test::TempDir dir;
  const auto p = [&](const char* name) { return dir.path() / name; };
  quorvel::test::write_text(p("token.txt"), " ghp_abc\n");
  quorvel::test::write_text(p("empty.txt"), "");
  // The limit is inclusive: a file of exactly kTokenFileMaxBytes is read whole, and one byte more
  // is an error, not a shortened token.
  quorvel::test::write_text(p("at-limit.txt"), std::string(kTokenFileMaxBytes, 'a'));
  quorvel::test::write_text(p("over-limit.txt"), std::string(kTokenFileMaxBytes + 1, 'a'));
  // 0xE9 opens a three-byte UTF-8 sequence, but the file ends there, so the content is rejected.
  quorvel::test::write_text(p("latin1.txt"), "caf\xE9");
  std::filesystem::create_directory(p("dir"));
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(p("token.txt"), p("link-to-token"));
  std::filesystem::create_symlink(p("fifo"), p("link-to-fifo"));
  std::filesystem::create_symlink(p("nowhere"), p("dangling"));
  struct Case {
    const char* name;
    std::string expected;  // the content (untrimmed), or "error:" and the reason
  } cases[] = {
      {"token.txt", " ghp_abc\n"},
      {"empty.txt", ""},
      {"at-limit.txt", std::string(kTokenFileMaxBytes, 'a')},
      {"link-to-token", " ghp_abc\n"},
      {"over-limit.txt", "error:file larger than 65536 bytes"},
      {"latin1.txt", "error:stream did not contain valid UTF-8"},
      {"dir", "error:Is a directory"},
      {"fifo", "error:not a regular file"},
      {"link-to-fifo", "error:not a regular file"},
      {"missing", "error:No such file or directory"},
      {"dangling", "error:No such file or directory"},
  };
  for (const auto& c : cases) {
    // A FIFO with no writer would block a plain open for good.
    auto r = within_limit(p("fifo"), [&] { return read_token_file(p(c.name)); });
    ASSERT_TRUE(r) << c.name << " blocked";
    // Two layers are unwrapped: the outer optional says whether the read ended in time, the inner
    // result holds either the token or the reason.
    EXPECT_EQ(*r ? (*r)->expose() : "error:" + r->error(), c.expected) << c.name;
  }
}

// Loading goes through the same file type check, and the reason from the read appears after the
// load's own prefix.
TEST(ServiceTokenFiles, LoadRefusesAFifoAtOnce) {
  quorvel::test::TempDir home;
  quorvel::test::HomeGuard h(home.path());
  const auto dir = home.path() / ".quorvel";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "slack-token.txt").c_str(), 0600), 0);
  auto r = within_limit(dir / "slack-token.txt", [] { return load_service_token("slack"); });
  ASSERT_TRUE(r) << "blocked";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "토큰 읽기 실패: not a regular file");
}

TEST(ServiceTokenPath, ExactIdsUnderHomeDotQuorvel) {
  quorvel::test::TempDir home;
  quorvel::test::HomeGuard h(home.path());
  struct Case {
    const char* id;
    const char* file;
  } cases[] = {{"github", "github-token.txt"},
               {"slack", "slack-token.txt"},
               {"notion", "notion-token.txt"},
               {"jira", "jira-config.json"}};
  for (const auto& c : cases) {
    auto p = service_token_path(c.id);
    ASSERT_TRUE(p) << c.id;
    EXPECT_EQ(*p, home.path() / ".quorvel" / c.file);
  }
  // Ids are compared byte for byte: another case, a space at either end or an empty id is unknown,
  // and the error repeats the id as it was given.
  for (const char* id : {"GitHub", " github", "jira ", ""}) {
    auto p = service_token_path(id);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error(), std::string("알 수 없는 서비스: ") + id);
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".quorvel"));  // computes only
}

TEST(ServiceTokenPath, EmptyHomeFallsBackToTheUserDatabase) {
  quorvel::test::HomeGuard h("");
  auto p = service_token_path("github");
  ASSERT_TRUE(p);
  // The real home depends on the account running the test, so only an absolute path and the file
  // name can be checked.
  EXPECT_TRUE(p->is_absolute()) << *p;
  EXPECT_EQ(p->filename(), "github-token.txt");
}

TEST(ServiceTokenPath, NoHomeAtAllIsAnErrorNotTheCurrentDirectory) {
  // A user id with no passwd entry; only root can switch to one, so this runs in a child.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id without a passwd entry";
  uid_t uid = 54321;
  while (getpwuid(uid) != nullptr) ++uid;
  // Dropping all three user ids cannot be undone, and HOME is shared by the whole process, so both
  // changes are kept to a child.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("HOME");
    // The child reports through its exit status alone: 0 when all four calls gave the expected
    // error, 1 when one did not, 2 when the switch failed. It leaves by _exit so that it does not
    // run the parent's exit handlers or the remaining tests.
    if (setresuid(uid, uid, uid) != 0) _exit(2);
    const std::string no_home = "홈 디렉토리를 찾을 수 없습니다";
    auto path = service_token_path("jira");
    auto saved = save_service_token("github", {{"token", "t"}});
    auto loaded = load_service_token("slack");
    auto deleted = delete_service_token("notion");
    const bool all = !path && path.error() == no_home && !saved && saved.error() == no_home && !loaded &&
                     loaded.error() == no_home && !deleted && deleted.error() == no_home;
    _exit(all ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to compare, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServiceTokenFiles, JiraConfigIsOneCompactLineWithEscapes) {
  quorvel::test::TempDir home;
  quorvel::test::HomeGuard h(home.path());
  ASSERT_TRUE(save_service_token("jira", {{"token", "토큰\\\t\x01"}, {"url", "https://j/"}, {"email", "a\"b\n"}}));
  EXPECT_EQ(quorvel::test::read_text(home.path() / ".quorvel" / "jira-config.json"),
            R"({"email":"a\"b\n","token":"토큰\\\t\u0001","url":"https://j/"})");
  auto r = load_service_token("jira");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["email"], "a\"b\n");
  EXPECT_EQ((*r)["url"], "https://j/");
}

TEST(ServiceTokenFiles, FileSystemFailuresAreReportedAndChangeNothing) {
  quorvel::test::TempDir home;
  quorvel::test::HomeGuard h(home.path());
  const auto dir = home.path() / ".quorvel";

  // A file where the data directory belongs.
  quorvel::test::write_text(dir, "not a directory");
  auto blocked = save_service_token("github", {{"token", "t"}});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("디렉토리 생성 실패: ")) << blocked.error();
  EXPECT_EQ(quorvel::test::read_text(dir), "not a directory");
  // The file has to go before a directory of the same name can be made below.
  std::filesystem::remove(dir);

  // A directory where the token file belongs.
  std::filesystem::create_directories(dir / "notion-token.txt" / "inner");
  auto save = save_service_token("notion", {{"token", "t"}});
  ASSERT_FALSE(save);
  EXPECT_TRUE(save.error().starts_with("토큰 저장 실패: ")) << save.error();
  auto del = delete_service_token("notion");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().starts_with("토큰 삭제 실패: ")) << del.error();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "notion-token.txt" / "inner"));
}

TEST(JiraUrlAllowed, HttpsAnywhereHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.atlassian.net", true},
      {"HTTPS://example.atlassian.net", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.8.7", true},
      {"http://localhost:1234/jira", true},
      {"http://[::1]:99", true},
      {"http://example.atlassian.net", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://evil.example@127.0.0.1", true},
      {"http://10.0.0.1", false},
      {"http://[::2]", false},
      {"ftp://127.0.0.1", false},
      {"example.atlassian.net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(jira_url_allowed(c.url), c.allowed) << c.url;
}

// A member that is missing or not a string loads as empty text, and so does every member when the
// top level is an array; an empty token still shows as "****". Only text that does not parse as
// JSON is an error.
TEST(ServiceTokenFiles, JiraConfigLoadTakesStringMembersByName) {
  quorvel::test::TempDir home;
  quorvel::test::HomeGuard h(home.path());
  auto dir = home.path() / ".quorvel";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string file;
    std::string expected;  // the load result, or the error
  } cases[] = {
      {R"( {"url": "https://j", "token": "0123456789", "email": "a@b"} )",
       R"({"email":"a@b","exists":true,"token_masked":"0123***6789","url":"https://j"})"},
      {R"({"token": "t", "url": 5})", R"({"email":"","exists":true,"token_masked":"****","url":""})"},
      {"[1]", R"({"email":"","exists":true,"token_masked":"****","url":""})"},
  };
  for (const auto& c : cases) {
    quorvel::test::write_text(dir / "jira-config.json", c.file);
    auto r = load_service_token("jira");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), c.expected) << c.file;
  }
  quorvel::test::write_text(dir / "jira-config.json", "{not json");
  auto bad = load_service_token("jira");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("JSON 파싱 실패: ")) << bad.error();
  EXPECT_EQ(bad.error().find("not json"), std::string::npos) << "the file's text stays out of the error";

  // Neither 0xFF nor 0xFE can occur in UTF-8, so the load fails at the read.
  quorvel::test::write_text(dir / "github-token.txt", "\xFF\xFE");
  auto not_utf8 = load_service_token("github");
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().starts_with("토큰 읽기 실패: ")) << not_utf8.error();
  std::filesystem::remove(dir / "github-token.txt");
  std::filesystem::create_directory(dir / "github-token.txt");
  auto is_dir = load_service_token("github");
  ASSERT_FALSE(is_dir);
  EXPECT_TRUE(is_dir.error().starts_with("토큰 읽기 실패: ")) << is_dir.error();
}

}  // namespace

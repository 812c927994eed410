// The local road of the file commands, without a session: paths, times, types, reads
// and writes on a temporary directory.
#include "commands/local_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::app::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class WithHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    if (h) saved_ = h;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  test::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(WithHome, ResolveLocalPath) {
  const std::string home = dir_.path().string();
  EXPECT_EQ(resolve_local_path(""), "");
  EXPECT_EQ(resolve_local_path("~"), home);
  EXPECT_EQ(resolve_local_path("~/a/b"), home + "/a/b");
  EXPECT_EQ(resolve_local_path("~\\a"), home + "/a");
  EXPECT_EQ(resolve_local_path("~root/x"), "~root/x");
  EXPECT_EQ(resolve_local_path("rel/x"), "rel/x");
  EXPECT_EQ(resolve_local_path("/abs"), "/abs");
}

TEST(DisplayPath, PrefixAndBackslashes) {
  EXPECT_EQ(normalize_display_path("\\\\?\\C:\\Users\\me"), "C:/Users/me");
  EXPECT_EQ(normalize_display_path("/tmp/x\xff"), "/tmp/x\xEF\xBF\xBD");
  EXPECT_EQ(normalize_display_path("\\\\?"), "//?");
}

TEST(FormatMtime, LongFormForTheLast180Days) {
  const auto now = sys_days{2025y / 3 / 26} + 14h + 7min + 30s;
  EXPECT_EQ(format_mtime(now - days(10), now), "2025-03-16 14:07");
  EXPECT_EQ(format_mtime(now - days(179), now), "2024-09-28 14:07");
  EXPECT_EQ(format_mtime(now - days(200), now), "2024-09-07");
  EXPECT_EQ(format_mtime(now + days(2), now), "2025-03-28");
  EXPECT_EQ(format_mtime(now + hours(5), now), "2025-03-26 19:07");  // less than a day ahead
  EXPECT_EQ(format_mtime(system_clock::time_point(seconds(-5)), now), "1970-01-01");
  EXPECT_EQ(format_mtime(sys_days{2024y / 2 / 29} + 23h + 59min, sys_days{2024y / 3 / 1}), "2024-02-29 23:59");
}

TEST(FileType, ByExtensionThenByContent) {
  std::string cut(4095, 'a');
  cut += "\xEA\xB0\x80 more";  // a three-byte character across byte 4096
  struct Case {
    const char* name;
    std::string head;
    const char* mime;
    bool text;
  };
  const std::vector<Case> cases = {
      {"notes.MD", "x", "text/md", true},
      {"photo.JPG", "\xff\xd8", "image/jpeg", false},
      {"a.jpeg", "", "image/jpeg", false},
      {"a.tsx", "", "text/tsx", true},
      {"doc.pdf", "%PDF", "application/pdf", false},
      {"Makefile", "all:\n\techo hi\n", "text/plain", true},
      {".bashrc", "export A=1\n", "text/plain", true},
      {"data.bin", std::string("\x00\x01\xfe", 3), "application/octet-stream", false},
      {"x.unknownext", "\xc3\x28", "application/octet-stream", false},
      {"long.dat", cut, "text/plain", true},
  };
  for (const auto& c : cases) {
    auto [mime, text] = local_file_type(c.name, bytes(c.head));
    EXPECT_EQ(mime, c.mime) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST_F(WithHome, ListingPutsDirectoriesFirstAndLinksAmongFiles) {
  const fs::path d = dir_.path() / "list";
  fs::create_directories(d / "C");
  fs::create_directories(d / "A");
  test::write_text(d / "b", "bb");
  test::write_text(d / "a.txt", "a");
  fs::create_directory_symlink(d / "A", d / "B-link");
  auto r = list_local_directory("~/list");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->resolved_path, fs::canonical(d).string());
  std::vector<std::string> names;
  for (const auto& e : r->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "a.txt", "b", "B-link"}));
  const auto& link = r->entries[4];
  EXPECT_TRUE(link.is_symlink);
  EXPECT_FALSE(link.is_dir);
  EXPECT_EQ(link.permissions, "----------");
  EXPECT_EQ(r->entries[0].permissions, "d---------");
  EXPECT_EQ(r->entries[3].size, 2u);
  EXPECT_EQ(r->entries[3].owner, "");
  EXPECT_FALSE(r->entries[3].symlink_target);
  EXPECT_EQ(r->entries[3].modified.size(), 16u);  // fresh: date and time

  auto missing = list_local_directory((d / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "디렉토리 읽기 실패: No such file or directory");
}

TEST_F(WithHome, ReadsRegularFilesUpToTheLimit) {
  const fs::path f = dir_.path() / "f.txt";
  test::write_text(f, "hello");
  struct Case {
    std::uint64_t max;
    std::string expect;  // "ok" or the error
  };
  for (const Case& c : std::vector<Case>{{5, "ok"}, {4, "파일이 너무 큽니다 (5 바이트, 최대 4 바이트)"},
                                         {0, "파일이 너무 큽니다 (5 바이트, 최대 0 바이트)"}}) {
    auto r = read_local_file(f.string(), c.max);
    if (c.expect == "ok") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "hello");
      EXPECT_EQ(r->size, 5u);
      EXPECT_EQ(r->mime_type, "text/txt");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expect);
    }
  }
  test::write_text(dir_.path() / "empty", "");
  auto empty = read_local_file("~/empty", 0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->data.empty());

  auto missing = read_local_file((dir_.path() / "none").string(), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "파일 stat 실패: No such file or directory");
  auto dir = read_local_file(dir_.path().string(), 1 << 20);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "파일 읽기 실패: Is a directory");
  // A FIFO with no writer would block a plain read forever.
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_local_file(fifo.string(), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "파일 읽기 실패: not a regular file");
}

TEST_F(WithHome, WriteReplacesWholeAndKeepsModeAndLinks) {
  const fs::path f = dir_.path() / "it's.txt";
  test::write_text(f, "old content that is longer");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  ASSERT_TRUE(write_local_file(f.string(), bytes("new")));
  EXPECT_EQ(test::read_text(f), "new");
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const fs::path link = dir_.path() / "link";
  fs::create_symlink(f, link);
  ASSERT_TRUE(write_local_file(link.string(), bytes("")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_text(f), "");

  ASSERT_TRUE(write_local_file("~/fresh", bytes("x")));
  EXPECT_EQ(test::read_text(dir_.path() / "fresh"), "x");

  auto missing = write_local_file((dir_.path() / "no-dir" / "x").string(), bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "파일 쓰기 실패: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_.path() / "no-dir"));
  auto onto_dir = write_local_file(dir_.path().string(), bytes("x"));
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error(), "파일 쓰기 실패: Is a directory");
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "it's.txt", "link"}));
}

}  // namespace
}  // namespace quorvel::app::commands

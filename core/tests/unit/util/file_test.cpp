#include "util/file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

using namespace quorvel::core::util;
namespace fs = std::filesystem;
using Kind = ReadFailure::Kind;

namespace {

TEST(ReadFile, WholeFileOrTheReason) {
  quorvel::test::TempDir dir;
  quorvel::test::write_text(dir.path() / "empty", "");
  quorvel::test::write_text(dir.path() / "ten", "0123456789");
  quorvel::test::write_text(dir.path() / "nul", std::string("a\0b", 3));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "dir");
  fs::create_symlink(dir.path() / "ten", dir.path() / "link");

  struct Case {
    const char* name;
    ReadLimits limits;
    std::optional<std::string> content;  // else the failure below
    Kind kind;
    std::string text;
  };
  const ReadLimits regular{.regular_only = true};
  const Case cases[] = {
      {"empty", {}, "", {}, {}},
      {"ten", {}, "0123456789", {}, {}},
      {"nul", {}, std::string("a\0b", 3), {}, {}},
      {"link", regular, "0123456789", {}, {}},  // a link to a regular file is followed
      {"ten", {.max_bytes = 10}, "0123456789", {}, {}},
      {"ten", {.max_bytes = 9}, std::nullopt, Kind::too_large, "file too large"},
      {"missing", {}, std::nullopt, Kind::missing, "No such file or directory"},
      {"dir", {}, std::nullopt, Kind::failed, "Is a directory"},
      {"dir", regular, std::nullopt, Kind::directory, "Is a directory"},
      // Without the non-blocking open this read would wait for a writer forever.
      {"fifo", regular, std::nullopt, Kind::not_regular, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_file(dir.path() / c.name, c.limits);
    if (c.content) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().display(), c.text);
    }
  }
}

TEST(ReadFile, TooLargeCountsWhatWasSeen) {
  quorvel::test::TempDir dir;
  quorvel::test::write_text(dir.path() / "big", std::string(100000, 'x'));
  auto r = read_file(dir.path() / "big", {.max_bytes = 5000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::too_large);
  EXPECT_EQ(r.error().bytes, 5001u);  // stops one byte past the limit
  // A large file without a limit comes back whole, across the buffer's growth.
  auto whole = read_file(dir.path() / "big");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 100000u);
}

TEST(ReadFile, GrowingSourceBeyondItsSize) {
  // /proc files report size 0 yet have content: the read does not trust the size.
  auto r = read_file("/proc/self/status");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(r->find("Name:"), std::string::npos);
}

TEST(OsError, NamesTheCall) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(os_call_error("pipe2", EMFILE), "pipe2: Too many open files");
}

TEST(FileDescriptor, ClosesOnceAndHandsOver) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    FileDescriptor a(raw);
    FileDescriptor b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.get(), raw);
    FileDescriptor c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when its owner went
  EXPECT_EQ(errno, EBADF);

  FileDescriptor d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int kept = d.release();
  EXPECT_FALSE(d.is_open());
  EXPECT_EQ(::fcntl(kept, F_GETFD), FD_CLOEXEC);  // release gave it up without closing
  EXPECT_EQ(FileDescriptor(kept).close(), 0);
}

}  // namespace

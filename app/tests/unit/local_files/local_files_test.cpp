// The local road of the file commands, without a session: paths, times, types, reads
// and writes on a temporary directory.
#include "commands/local_files.hpp"
#include "support/run_as.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::app::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Views the characters in place and copies nothing, so the string must outlive the span. A
// temporary std::string passed here lasts only until the end of the full expression, which is
// enough for a direct call argument.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Points HOME at a fresh temporary directory for the length of one test, so that "~/list" names a
// path inside it. GoogleTest builds a new fixture object per test, so files from one test are not
// seen by the next.
class WithHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    // Copied before setenv runs, because changing the variable may invalidate the pointer that
    // getenv returned.
    if (h) saved_ = h;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means HOME was not set at all, which differs from being set to an empty
    // string, so it is unset again rather than set to "".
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
  // A backslash after the tilde also counts as a separator and comes out as a slash.
  EXPECT_EQ(resolve_local_path("~\\a"), home + "/a");
  // Only a bare "~" or one followed by a separator is expanded; "~root" is not looked up as
  // another user's home and comes back unchanged.
  EXPECT_EQ(resolve_local_path("~root/x"), "~root/x");
  EXPECT_EQ(resolve_local_path("rel/x"), "rel/x");
  EXPECT_EQ(resolve_local_path("/abs"), "/abs");
}

TEST(DisplayPath, PrefixAndBackslashes) {
  EXPECT_EQ(normalize_display_path("\\\\?\\C:\\Users\\me"), "C:/Users/me");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(normalize_display_path("/tmp/x\xff"), "/tmp/x\xEF\xBF\xBD");
  // Without its closing backslash this is not the full prefix, so nothing is stripped and just the
  // slashes change.
  EXPECT_EQ(normalize_display_path("\\\\?"), "//?");
}

TEST(FormatMtime, LongFormForTheLast180Days) {
  // The reference time is 14:07:30; the expected strings stop at the minute, so the 30 seconds are
  // dropped and not rounded.
  const auto now = sys_days{2025y / 3 / 26} + 14h + 7min + 30s;
  EXPECT_EQ(format_mtime(now - days(10), now), "2025-03-16 14:07");
  // 179 days back from 26 March 2025 is 28 September 2024, still inside the window, so the time of
  // day is shown. The next case, 200 days back, shows the date alone.
  EXPECT_EQ(format_mtime(now - days(179), now), "2024-09-28 14:07");
  EXPECT_EQ(format_mtime(now - days(200), now), "2024-09-07");
  EXPECT_EQ(format_mtime(now + days(2), now), "2025-03-28");
  EXPECT_EQ(format_mtime(now + hours(5), now), "2025-03-26 19:07");  // less than a day ahead
  // Five seconds before the epoch would be 31 December 1969; times below zero are held at the
  // epoch instead.
  EXPECT_EQ(format_mtime(system_clock::time_point(seconds(-5)), now), "1970-01-01");
  // Here "now" is midnight on 1 March 2024, so the file is one minute old and the leap day must
  // come out as 29 February.
  EXPECT_EQ(format_mtime(sys_days{2024y / 2 / 29} + 23h + 59min, sys_days{2024y / 3 / 1}), "2024-02-29 23:59");
}

TEST(FileType, ByExtensionThenByContent) {
  // 4095 ASCII bytes put the lead byte EA at index 4095 and its two continuation bytes at 4096 and
  // 4097. A check of the first 4096 bytes therefore ends inside a valid character, and "long.dat"
  // must still count as text.
  std::string cut(4095, 'a');
  cut += "\xEA\xB0\x80 more";  // a three-byte character across byte 4096
  struct Case {
    const char* name;
    std::string head;
    const char* mime;
    bool text;
  };
  // A known extension decides in either letter case, even with an empty head. Without one the
  // content decides: valid text gives text/plain, while invalid UTF-8 such as C3 28 gives
  // application/octet-stream. The "data.bin" head has an explicit length because its first byte is
  // zero and would otherwise end the string.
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
  // Also creates "list" itself. C is made before A so that the order of creation cannot pass for
  // the sorted order.
  fs::create_directories(d / "C");
  fs::create_directories(d / "A");
  test::write_text(d / "b", "bb");
  test::write_text(d / "a.txt", "a");
  fs::create_directory_symlink(d / "A", d / "B-link");
  auto r = list_local_directory("~/list");
  ASSERT_TRUE(r) << r.error();
  // The answer is compared with the canonical path, since the temporary directory may itself be
  // reached through a symbolic link.
  EXPECT_EQ(r->resolved_path, fs::canonical(d).string());
  std::vector<std::string> names;
  for (const auto& e : r->entries) names.push_back(e.name);
  // Letter case is ignored within each group: by byte value "B-link" would come before "a.txt", as
  // 'B' is 0x42 and 'a' is 0x61.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "a.txt", "b", "B-link"}));
  // The link leads to a directory, yet it is described as a link and not followed, which is why it
  // sorts among the files.
  const auto& link = r->entries[4];
  EXPECT_TRUE(link.is_symlink);
  EXPECT_FALSE(link.is_dir);
  // Local entries carry just the type character; the nine permission places stay dashes whatever
  // the real mode is, and the owner stays empty.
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
  // The limit is inclusive: 5 bytes pass with a maximum of 5 and fail with 4. A maximum of 0 is a
  // real limit and does not mean "unlimited".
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
  // Zero bytes do not exceed a limit of zero, so an empty file is still read.
  auto empty = read_local_file("~/empty", 0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->data.empty());

  auto missing = read_local_file((dir_.path() / "none").string(), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "파일 stat 실패: No such file or directory");
  // The generous 1 MiB limit keeps the directory's own size from being reported as too large
  // before the read is refused.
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
  // Longer than the replacement, so a write that forgot to truncate would leave a tail after
  // "new".
  test::write_text(f, "old content that is longer");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  ASSERT_TRUE(write_local_file(f.string(), bytes("new")));
  EXPECT_EQ(test::read_text(f), "new");
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const fs::path link = dir_.path() / "link";
  fs::create_symlink(f, link);
  // Writing nothing through the link must empty its target and leave the link a link; a rename
  // onto the link's own path would have replaced it with a plain file.
  ASSERT_TRUE(write_local_file(link.string(), bytes("")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_text(f), "");

  ASSERT_TRUE(write_local_file("~/fresh", bytes("x")));
  EXPECT_EQ(test::read_text(dir_.path() / "fresh"), "x");

  auto missing = write_local_file((dir_.path() / "no-dir" / "x").string(), bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "파일 쓰기 실패: No such file or directory");
  // Missing parent directories are not created on the way to the error.
  EXPECT_FALSE(fs::exists(dir_.path() / "no-dir"));
  auto onto_dir = write_local_file(dir_.path().string(), bytes("x"));
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error(), "파일 쓰기 실패: Is a directory");
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before the comparison. An
  // extra name here would be a leftover of one of the writes above.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "it's.txt", "link"}));
}


// What a write can change about a file besides its content: the inode tells a rewritten file from
// a replaced one, and the other fields must survive both ways.
struct Identity {
  ino_t ino;
  nlink_t nlink;
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Identity identity_of(const fs::path& p) {
  struct stat st{};
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. After a failure the zeroed struct is returned.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_nlink, st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A failed ASSERT leaves only this function; the caller carries on with the file as it was.
void own(const fs::path& p, const test::Unprivileged& u) { ASSERT_EQ(::chown(p.c_str(), u.uid, u.gid), 0) << p; }

// The edit as `user` (in a child), "ok" or the error text. With a size limit, each write
// past it fails with EFBIG (its signal ignored), as on a full disk.
std::string edit_as(const test::Unprivileged& user, const fs::path& file, const std::string& text,
                    rlim_t size_limit = RLIM_INFINITY) {
  auto out = test::run_as(user, [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{size_limit, size_limit};
    // RLIM_INFINITY leaves the child's limits untouched. Otherwise the soft and hard limits are
    // both set, and a failure gets its own text so it cannot pass for a write error.
    if (size_limit != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    auto r = write_local_file(file.string(), bytes(text));
    return r ? std::string("ok") : r.error();
  });
  // No value came back from the child; this text matches no expected result, so the test fails
  // visibly.
  return out.value_or("child failed");
}

test::Unprivileged me() { return {::geteuid(), ::getegid()}; }

TEST(WriteLocalFile, KeepsWhatTheFileIs) {
  test::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // the other user must reach in
  const auto other = test::unprivileged_user();
  struct Case {
    const char* name;
    bool as_other;    // edited by the unprivileged user, else by us
    bool same_inode;  // written in place, else replaced by a new file
    // Makes the file to edit under `dir` (empty, ours) with "old content".
    std::function<fs::path(const fs::path& dir)> prepare;
  };
  // The file is written in place where a new file would break something: a twin would keep the old
  // content, the directory admits no new entry, or the owner would change. The remaining rows
  // expect a replacement with the same owner, group and mode.
  const std::vector<Case> cases = {
      {"second hard link", false, true,
       [](const fs::path& dir) {
         test::write_text(dir / "f", "old content");
         fs::create_hard_link(dir / "f", dir / "twin");
         return dir / "f";
       }},
      {"writable file in a read-only directory", true, true,
       [&](const fs::path& dir) {
         test::write_text(dir / "f", "old content");
         own(dir / "f", other);
         ::chmod((dir / "f").c_str(), 0644);
         // With the directory at 0555 its owner cannot create a temporary file beside "f", while
         // 0644 still lets that user write "f" itself.
         own(dir, other);
         ::chmod(dir.c_str(), 0555);
         return dir / "f";
       }},
      {"the other user's file in our own directory", false, geteuid() == 0,
       [&](const fs::path& dir) {
         test::write_text(dir / "f", "old content");
         own(dir / "f", other);
         ::chmod((dir / "f").c_str(), 0666);
         return dir / "f";
       }},
      {"ordinary file, mode and group kept", false, false,
       [&](const fs::path& dir) {
         test::write_text(dir / "f", "old content");
         // Only root may hand a file to an arbitrary group. A fresh file would not normally get
         // this group by itself, so the later gid check shows that it was carried over.
         if (geteuid() == 0) ::chown((dir / "f").c_str(), 0, other.gid);
         ::chmod((dir / "f").c_str(), 0604);
         return dir / "f";
       }},
      {"ordinary file of the other user, edited by that user", true, false,
       [&](const fs::path& dir) {
         test::write_text(dir / "f", "old content");
         own(dir / "f", other);
         ::chmod((dir / "f").c_str(), 0640);
         own(dir, other);
         ::chmod(dir.c_str(), 0755);
         return dir / "f";
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so the scan of entries below sees only the files of that
    // case.
    const fs::path dir = tmp.path() / ("case" + std::to_string(n++));
    fs::create_directory(dir);
    const fs::path file = c.prepare(dir);
    const Identity before = identity_of(file);
    EXPECT_EQ(edit_as(c.as_other ? other : me(), file, "new"), "ok");
    const Identity after = identity_of(file);
    // A replacement is created while the old file still exists, so the two cannot share an inode
    // number and a changed number proves the swap.
    EXPECT_EQ(after.ino == before.ino, c.same_inode);
    EXPECT_EQ(after.nlink, before.nlink);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.mode, before.mode);
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(test::read_text(e.path()), "new") << e.path();  // both names of a linked file; no leftovers
    }
    ::chmod(dir.c_str(), 0755);
  }

  // A file its owner may not write is refused, as a plain write would be, not replaced.
  const fs::path dir = tmp.path() / "read-only file";
  fs::create_directory(dir);
  test::write_text(dir / "f", "old content");
  own(dir / "f", other);
  ::chmod((dir / "f").c_str(), 0444);
  // As owner of the directory this user could rename a new file over "f" despite its 0444 mode, so
  // the refusal has to come from checking the file itself.
  own(dir, other);
  EXPECT_EQ(edit_as(other, dir / "f", "new"), "파일 쓰기 실패: Permission denied");
  EXPECT_EQ(test::read_text(dir / "f"), "old content");
}

TEST(WriteLocalFile, FailedWriteLosesNothingItNeedNot) {
  test::TempDir tmp;
  // Both sizes lie above the 16384-byte limit used below, so the write starts and then fails part
  // way.
  const std::string old_content(20000, 'a');
  const std::string new_content(65536, 'b');

  // Replaced through a temporary file: the old content stays whole, nothing is left over.
  const fs::path plain = tmp.path() / "plain";
  test::write_text(plain, old_content);
  const Identity before = identity_of(plain);
  EXPECT_EQ(edit_as(me(), plain, new_content, 16384), "파일 쓰기 실패: File too large");
  EXPECT_EQ(test::read_text(plain), old_content);
  // The same inode shows that the failed attempt never took the file's place.
  EXPECT_EQ(identity_of(plain).ino, before.ino);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"plain"});

  // Written in place: the new bytes up to the failure, then the old ones; not cut short.
  const fs::path linked = tmp.path() / "linked";
  test::write_text(linked, old_content);
  // The second name is what forces the write in place.
  fs::create_hard_link(linked, tmp.path() / "twin");
  EXPECT_EQ(edit_as(me(), linked, new_content, 16384), "파일 쓰기 실패: File too large");
  // Read through the other name: 16384 new bytes, then the 3616 old ones that were not reached,
  // 20000 in all. Truncating first would have lost that tail.
  EXPECT_EQ(test::read_text(tmp.path() / "twin"), std::string(16384, 'b') + std::string(20000 - 16384, 'a'));
}

}  // namespace
}  // namespace quorvel::app::commands

#include "util/atomic_file.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace quorvel::core::util;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-atomic-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using quorvel::test::read_text;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// While it lives, writes past `bytes` fail with EFBIG (their signal ignored), as a full
// disk fails them with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit_), 0);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  void (*old_handler_)(int);
  rlimit old_limit_{};
};

}  // namespace

TEST(AtomicFile, NewFileAndDirectoriesAreOwnerOnlyEvenUnderUmask000) {
  TempDir tmp;
  quorvel::test::UmaskGuard um(0);
  const fs::path target = tmp.path() / "a" / "b" / "profiles.json";
  ASSERT_TRUE(write_file_atomic(target, "[]"));
  EXPECT_EQ(read_text(target), "[]");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(names_in(tmp.path() / "a" / "b"), std::set<std::string>{"profiles.json"});
}

TEST(AtomicFile, ReplacingAWideOpenFileMakesIt0600) {
  TempDir tmp;
  const fs::path target = tmp.path() / "f.json";
  { std::ofstream(target) << "old content that is longer"; }
  ::chmod(target.c_str(), 0666);
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"f.json"});
}

TEST(AtomicFile, DiskFullMidWriteKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir tmp;
  const fs::path target = tmp.path() / "profiles.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  Expected<void> r;
  {
    FileSizeLimit limit(4096);
    r = write_file_atomic(target, std::string(64 * 1024, 'x'));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large");
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"profiles.json"});
}

// Past 8 MiB the contents go out in several stretches: all of them arrive, and a failure
// in a later one still leaves the old file whole.
TEST(AtomicFile, LargeContentsArriveWholeAndALateFailureKeepsTheOldFile) {
  TempDir tmp;
  const fs::path target = tmp.path() / "download.bin";
  std::string first((20u << 20) + 3, '\0');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>((i * 7) ^ (i >> 13));
  ASSERT_TRUE(write_file_atomic(target, first));
  EXPECT_TRUE(read_text(target) == first);

  Expected<void> r;
  {
    FileSizeLimit limit(12u << 20);  // inside the second stretch
    r = write_file_atomic(target, std::string(20u << 20, 'y'));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large");
  EXPECT_TRUE(read_text(target) == first);
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"download.bin"});
}

TEST(AtomicFile, FailuresReportTheSystemErrorAndTouchNothing) {
  TempDir tmp;
  const fs::path blocker = tmp.path() / "plain-file";
  ASSERT_TRUE(write_file_atomic(blocker, "x"));
  // The directory to write into is a file.
  auto r1 = write_file_atomic(blocker / "sub" / "f.json", "data");
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "Not a directory");
  // The target is a directory: the rename fails after the temporary was written.
  const fs::path dir_target = tmp.path() / "taken";
  fs::create_directory(dir_target);
  auto r2 = write_file_atomic(dir_target, "data");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir_target));
  EXPECT_EQ(read_text(blocker), "x");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"plain-file", "taken"}));
}

TEST(AtomicFile, ReadOnlyDirectoryKeepsTheOldFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "ro";
  const fs::path target = dir / "profiles.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  // Root ignores directory permissions, so as root the write runs in a child that
  // drops to an unprivileged user who owns the file but may not write the directory.
  const bool root = geteuid() == 0;
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (root) {
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    ASSERT_EQ(::chown(tmp.path().c_str(), uid, gid), 0);
    ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
    ASSERT_EQ(::chown(target.c_str(), uid, gid), 0);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    if (root && (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(3);
    auto r = write_file_atomic(target, "new");
    const std::string msg = r ? "ok" : r.error();
    (void)!write(pipefd[1], msg.data(), msg.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string msg;
  char buf[256];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(msg, "Permission denied");
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"profiles.json"});
}

TEST(AtomicFile, CorruptFileIsMovedAsideWithoutReplacingAnEarlierOne) {
  TempDir tmp;
  const fs::path target = tmp.path() / "profiles.json";
  const auto when = std::chrono::system_clock::time_point{std::chrono::seconds(1700000000)};
  { std::ofstream(target) << "{broken"; }
  auto first = move_aside_corrupt(target, when);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, tmp.path() / "profiles.json.corrupt-1700000000");
  EXPECT_FALSE(fs::exists(target));
  { std::ofstream(target) << "{broken again"; }
  auto second = move_aside_corrupt(target, when);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, tmp.path() / "profiles.json.corrupt-1700000000-1");
  EXPECT_EQ(read_text(*first), "{broken");
  EXPECT_EQ(read_text(*second), "{broken again");
  auto missing = move_aside_corrupt(tmp.path() / "absent.json", when);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

namespace {

// Feeds `data` to the file in pieces of the given sizes (cycled); the results of append.
std::vector<bool> feed(StreamedFile& file, const std::string& data, std::vector<size_t> sizes) {
  std::vector<bool> accepted;
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    const size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
    std::string piece = data.substr(at, n);
    accepted.push_back(file.append(piece));
    EXPECT_EQ(piece.empty(), accepted.back());  // a refused piece is left as it was
    at += n;
  }
  return accepted;
}

std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) ^ (i >> 13));
  return s;
}

}  // namespace

// Pieces of odd sizes across several writeback stretches arrive whole and in order, and
// the target appears only at the commit.
TEST(StreamedFile, PiecesArriveWholeAndInPlaceOnlyAtCommit) {
  TempDir tmp;
  const fs::path target = tmp.path() / "download.bin";
  { std::ofstream(target) << "old"; }
  const std::string data = patterned((20u << 20) + 3);
  StreamedFile file(target);
  for (bool ok : feed(file, data, {4u << 20, 1, 65536, (3u << 20) + 5})) EXPECT_TRUE(ok);
  EXPECT_EQ(read_text(target), "old");
  ASSERT_TRUE(file.commit());
  EXPECT_TRUE(read_text(target) == data);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"download.bin"});

  // No pieces at all: an empty file.
  StreamedFile empty(tmp.path() / "empty.bin");
  ASSERT_TRUE(empty.commit());
  EXPECT_EQ(fs::file_size(tmp.path() / "empty.bin"), 0u);
}

TEST(StreamedFile, AbandonedOrFailedLeavesTheTargetAndNoTemporary) {
  TempDir tmp;
  const fs::path target = tmp.path() / "download.bin";
  const std::string old = patterned(1000);
  { std::ofstream(target) << old; }
  {
    StreamedFile file(target);
    feed(file, patterned(10u << 20), {1u << 20});
  }  // dropped without a commit (a cancelled or failed download)
  EXPECT_TRUE(read_text(target) == old);
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"download.bin"});

  StreamedFile nowhere(tmp.path() / "no-dir" / "x");
  feed(nowhere, "abc", {1});
  auto missing = nowhere.commit();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(tmp.path() / "no-dir"));

  // A write failing partway (as on a full disk): later pieces are refused, the commit
  // reports the failure, and the old file stays whole.
  Expected<void> r;
  bool refused = false;
  {
    FileSizeLimit limit(12u << 20);  // inside the second stretch
    StreamedFile file(target);
    feed(file, patterned(20u << 20), {1u << 20});
    // Once the writer met the failure, a further piece is refused.
    for (int i = 0; i < 2000 && !refused; ++i) {
      std::string more = "x";
      refused = !file.append(more);
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r = file.commit();
  }
  EXPECT_TRUE(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large");
  EXPECT_TRUE(read_text(target) == old);
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"download.bin"});
}

// Whatever stands at the target, the commit neither blocks on it nor follows it: a file
// with a second link keeps that link's old content, a FIFO or a symlink is replaced
// itself (the symlink's file untouched), and a directory fails the commit and stays.
TEST(StreamedFile, CommitReplacesTheEntryAtTheTargetOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& target, const fs::path& aside)> make;
    const char* error;  // empty: the commit succeeds
  };
  const std::vector<Case> cases = {
      {"hard link",
       [](const fs::path& target, const fs::path& aside) {
         std::ofstream(target) << "old";
         fs::create_hard_link(target, aside);
       },
       ""},
      {"fifo", [](const fs::path& target, const fs::path&) { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, ""},
      {"symlink",
       [](const fs::path& target, const fs::path& aside) {
         std::ofstream(aside) << "old";
         fs::create_symlink(aside, target);
       },
       ""},
      {"directory", [](const fs::path& target, const fs::path&) { fs::create_directory(target); }, "Is a directory"},
  };
  const std::string data = patterned((9u << 20) + 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path target = tmp.path() / "download.bin";
    const fs::path aside = tmp.path() / "aside.bin";
    c.make(target, aside);
    Expected<void> r;
    {
      StreamedFile file(target);
      feed(file, data, {1u << 20});
      r = file.commit();
    }
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_TRUE(read_text(target) == data);
      EXPECT_EQ(fs::exists(aside) ? read_text(aside) : std::string("old"), "old");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(fs::is_directory(target));
    }
    std::set<std::string> left = names_in(tmp.path());
    left.erase("aside.bin");
    EXPECT_EQ(left, std::set<std::string>{"download.bin"});
  }
}

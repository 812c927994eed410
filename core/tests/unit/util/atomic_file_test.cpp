#include "util/atomic_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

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

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

TEST(AtomicFile, NewFileAndDirectoriesAreOwnerOnlyEvenUnderUmask000) {
  TempDir tmp;
  UmaskGuard um(0);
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
  // RLIMIT_FSIZE makes write() fail with EFBIG once the file would pass 4 KiB,
  // as a full disk fails it with ENOSPC.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(target, std::string(64 * 1024, 'x'));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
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

  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 12u << 20;  // inside the second stretch
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto r = write_file_atomic(target, std::string(20u << 20, 'y'));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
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

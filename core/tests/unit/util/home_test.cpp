/*
 * Checks how home_dir() finds its answer: the HOME variable when it holds text, else the current
 * user's entry in the user database, else no value. The first two tests change HOME in this
 * process, each holding a HomeGuard; the third changes HOME and the user id in a forked child.
 */
#include "util/home.hpp"

#include "support/env_guard.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace quorvel::core::util;

namespace {

// Copied into a string because a later getpwuid() call may overwrite the static entry.
std::string passwd_home(uid_t uid) {
  passwd* pw = getpwuid(uid);
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

}  // namespace

TEST(HomeDir, HomeVariableWins) {
  quorvel::test::HomeGuard guard;
  setenv("HOME", "/some/where", 1);
  EXPECT_EQ(home_dir(), std::filesystem::path("/some/where"));
}

TEST(HomeDir, FallsBackToTheUserDatabaseWhenUnsetOrEmpty) {
  quorvel::test::HomeGuard guard;
  const std::string expected = passwd_home(getuid());
  ASSERT_FALSE(expected.empty()) << "the test user needs a passwd entry";
  unsetenv("HOME");
  EXPECT_EQ(home_dir(), std::filesystem::path(expected));
  setenv("HOME", "", 1);
  EXPECT_EQ(home_dir(), std::filesystem::path(expected));
}

TEST(HomeDir, NoneWithoutHomeAndWithoutAUserEntry) {
  // A user id with no passwd entry; only root can switch to one, so this runs in a child.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id without a passwd entry";
  uid_t uid = 54321;
  while (getpwuid(uid) != nullptr) ++uid;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("HOME");
    if (setresuid(uid, uid, uid) != 0) _exit(2);
    // The exit status carries the verdict: 0 for no value, 1 for a directory, 2 when the id switch
    // failed.
    _exit(home_dir().has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

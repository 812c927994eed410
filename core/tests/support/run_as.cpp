#include "support/run_as.hpp"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace quorvel::test {

namespace {

// The child's exit code when `prepare` could not set it up.
constexpr int kPrepareFailed = 3;

// Forks; the child runs prepare (false: exit kPrepareFailed), then fn, and sends fn's
// text back. The result, or none with the child's exit code (-1: no exit) in *code.
std::optional<std::string> run_in_child(const std::function<bool()>& prepare, const std::function<std::string()>& fn,
                                        int* code) {
  *code = -1;
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    if (!prepare()) _exit(kPrepareFailed);
    const std::string out = fn();
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(4);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  *code = WEXITSTATUS(status);
  if (*code != 0) return std::nullopt;
  return out;
}

}  // namespace

Unprivileged unprivileged_user() {
  if (geteuid() != 0) return {getuid(), getgid()};
  const passwd* pw = getpwnam("nobody");
  return pw ? Unprivileged{pw->pw_uid, pw->pw_gid} : Unprivileged{65534, 65534};
}

std::optional<std::string> run_as(const Unprivileged& user, const std::function<std::string()>& fn) {
  int code = 0;
  return run_in_child(
      [&] {
        return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setresgid(user.gid, user.gid, user.gid) == 0 &&
                                  setresuid(user.uid, user.uid, user.uid) == 0);
      },
      fn, &code);
}

std::optional<std::string> run_with_empty_home(const std::function<std::string()>& fn, bool* unsupported) {
  *unsupported = false;
  const passwd* pw = getpwuid(getuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) return std::nullopt;
  const std::string home = pw->pw_dir;
  std::string empty = (std::filesystem::temp_directory_path() / "quorvel-home-XXXXXX").string();
  if (!mkdtemp(empty.data())) return std::nullopt;
  int code = 0;
  auto out = run_in_child(
      [&] {
        // Private first, so the bind mount never reaches the rest of the machine.
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(empty.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) == 0;
      },
      fn, &code);
  *unsupported = code == kPrepareFailed;
  std::error_code ec;
  std::filesystem::remove_all(empty, ec);
  return out;
}

}  // namespace quorvel::test

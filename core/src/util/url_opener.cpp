/*
 * Checks an address, then tries launcher programs in turn, spawning each as a child and waiting
 * for it to end. Lookup and spawn failures reach run_opener as an error number, which it folds
 * into one fixed text; open_web_url moves on to the next launcher only on that text. Any other
 * outcome, success or failure, ends the search.
 */
#include "util/url_opener.hpp"

#include "util/child_process.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace quorvel::core::util {

namespace {

constexpr const char* kNotWebUrl = "http 또는 https 주소만 열 수 있습니다";
// Also a signal between functions: open_web_url compares against this text, so no other failure of
// run_opener may use it.
constexpr const char* kNoLauncher = "no launcher worked, at least one error";

// The prefix must be in lower case, since only the characters of s are folded.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The opener's pid, or the errno of a start that failed.
Expected<pid_t, int> start(const std::string& program, const std::vector<std::string>& args) {
  const char* path_env = std::getenv("PATH");
  auto path = find_program(program, path_env ? path_env : "/usr/local/bin:/usr/bin:/bin");
  if (!path) return unexpected(path.error());
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_store, so it must be complete before this loop and outlive the
  // spawn.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Runs after the three opens, in the order added, and leaves the child with descriptors 0 to 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so both are reset for the opener.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own session: the browser it starts does not belong to our terminal or group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself; errno is not the place to look.
  if (rc != 0) return unexpected(rc);
  return pid;
}

}  // namespace

bool is_web_url(std::string_view url) {
  std::string_view rest;
  if (starts_with_nocase(url, "http://")) {
    rest = url.substr(7);
  } else if (starts_with_nocase(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return false;
  // As signed char, bytes of non-ASCII characters would be negative and fail the first test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return is_valid_utf8(url);
}

Expected<void, std::string> open_web_url(std::string_view url) {
  if (!is_web_url(url)) return unexpected(std::string(kNotWebUrl));
  struct Launcher {
    const char* program;
    std::vector<std::string> args;
  };
  const Launcher launchers[] = {
      {"xdg-open", {std::string(url)}},
      {"gio", {"open", std::string(url)}},
  };
  for (const auto& launcher : launchers) {
    auto ran = run_opener(launcher.program, launcher.args);
    if (ran || ran.error() != kNoLauncher) return ran;  // not there or not startable: the next one
  }
  return unexpected(std::string(kNoLauncher));
}

Expected<void, std::string> run_opener(const std::string& program, const std::vector<std::string>& args) {
  auto pid = start(program, args);
  if (!pid) return unexpected(std::string(kNoLauncher));
  int status = 0;
  pid_t r;
  do {
    // Retried after a signal handler interrupts it, so the child is still reaped.
    r = ::waitpid(*pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return unexpected(fmt::format("{}: wait failed: {}", program, std::strerror(errno)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return unexpected(fmt::format("{} was ended by signal {}", program, WTERMSIG(status)));
  // Without WUNTRACED the wait reports only ended children, so this one exited with a nonzero
  // status.
  return unexpected(fmt::format("{} exited with status {}", program, WEXITSTATUS(status)));
}

}  // namespace quorvel::core::util

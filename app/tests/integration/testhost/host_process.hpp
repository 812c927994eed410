/*
 * Starts a program with its three standard streams redirected and lets a test talk to it in lines
 * of JSON: a request goes down the stdin pipe, and one line read from the stdout pipe is taken as
 * its answer. Stdout bytes pass through a shared buffer, so text read beyond one line waits there
 * for the next call. Calls must run one at a time, since answers are matched by order and not by
 * id. The destructor kills a process that has not been reaped and then deletes its home directory,
 * so files and the stderr log must be read before that.
 */
#pragma once
// A test host process driven through its pipes, with HOME in a fresh temporary directory.
#include "support/exec_args.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::test::testhost {

using nlohmann::json;
namespace fs = std::filesystem;

// A host process with its stdin and stdout on pipes, stderr in a file, HOME in a fresh
// temporary directory.
class Host {
 public:
  // A user to run as (root ignores file permissions, so tests of a read-only directory
  // run the host as an unprivileged user who owns HOME).
  struct User {
    uid_t uid;
    gid_t gid;
  };

  // `env`: "NAME=value" entries added to the test's environment.
  explicit Host(const char* path, std::vector<std::string> extra_args = {}, std::optional<User> user = std::nullopt,
                std::vector<std::string> env = {}) {
    // The pid separates test processes running at once and the counter separates hosts within one,
    // as in quorvel-testhost-4711-0 and then quorvel-testhost-4711-1.
    home_ = fs::temp_directory_path() / ("quorvel-testhost-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(home_);
    if (user && ::chown(home_.c_str(), user->uid, user->gid) != 0) throw std::runtime_error("chown home");
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the dup2 copies on 0, 1
    // and 2 survive. If the child inherited in[1], it would hold its own stdin open and never see
    // its end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int err = ::open((home_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("HOME=")) continue;
      bool replaced = false;
      // Names are compared with their '=' included, so an added "PATH=/x" displaces the inherited
      // "PATH=/usr/bin" but leaves "PATHS=..." alone.
      for (const auto& mine : env) replaced |= entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
      if (replaced) continue;
      env_store.emplace_back(*e);
    }
    env_store.push_back("HOME=" + home_.string());
    for (auto& e : env) env_store.push_back(std::move(e));
    quorvel::test::ExecArgs envp(std::move(env_store));
    std::vector<std::string> argv_store{path};
    for (auto& a : extra_args) argv_store.push_back(a);
    quorvel::test::ExecArgs argv(std::move(argv_store));
    // posix_spawn has no attribute for switching to another given user, so that case forks by
    // hand. Its setup failures show up as exit status 126 and a failed exec as 127, where the
    // spawn branch throws.
    if (user) {
      // Only async-signal-safe calls between fork and exec.
      pid_ = ::fork();
      if (pid_ < 0) throw std::runtime_error("fork");
      if (pid_ == 0) {
        if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        // Groups go first, then gid, then uid: once the uid is given up, the process may no longer
        // change the other two.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
            ::setresuid(user->uid, user->uid, user->uid) != 0) {
          ::_exit(126);
        }
        ::execve(path, argv.data(), envp.data());
        ::_exit(127);
      }
    } else if (posix_spawn(&pid_, path, &fa, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error(std::string("spawn ") + path);
    }
    // The child has its own copies by now. The parent must drop out[1], or reading stdout would
    // never reach end of file after the child exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    in_ = in[1];
    out_ = out[0];
  }

  ~Host() {
    close_stdin();
    // A reaped pid may already belong to another process, so the kill is skipped once wait_exit
    // has recorded a status.
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void send(std::string_view text) {
    // A pipe may take only part of a long text, so the loop sends what remains. A failed assertion
    // returns from this method only, and the caller carries on.
    while (!text.empty()) {
      ssize_t n = ::write(in_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "write to host";
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_line(const std::string& line) { send(line + "\n"); }

  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next stdout line, or none at end of output or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Fixed once, so output trickling in without a newline cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // Checked after the buffer, so complete lines still queued are handed out after end of file.
      // Trailing text without a newline is not returned.
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
      } else {
        buffer_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  // A missing line gives a test failure and a null value, whereas a line that is not JSON makes
  // parse throw.
  json read_json() {
    auto line = read_line();
    if (!line) {
      ADD_FAILURE() << "no line from the host";
      return json();
    }
    return json::parse(*line);
  }

  // Waits for the process to end; the exit status, or none after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Death by a signal follows the shell's convention: SIGKILL, number 9, gives 137.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
      }
      ::usleep(5000);
    }
    return std::nullopt;
  }

  const fs::path& home() const { return home_; }

  // Sends one request and reads the next line, its answer.
  json call(const std::string& cmd, const json& args = json::object()) {
    send_line(json{{"id", ++next_id_}, {"cmd", cmd}, {"args", args}}.dump());
    return read_json();
  }
  // The same, the answer's line as it came.
  std::string call_raw(const std::string& cmd, const json& args = json::object()) {
    // Keeps the text unparsed because a parsed json object sorts its keys, which would hide the
    // order in which the host wrote them.
    send_line(json{{"id", ++next_id_}, {"cmd", cmd}, {"args", args}}.dump());
    auto line = read_line();
    if (!line) ADD_FAILURE() << "no line from the host";
    return line.value_or("");
  }

  std::string stderr_text() const {
    std::string s;
    if (FILE* f = std::fopen((home_ / "stderr.log").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  }

 private:
  static inline int counter_ = 0;
  int next_id_ = 0;
  fs::path home_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> exit_status_;
};

}  // namespace quorvel::test::testhost

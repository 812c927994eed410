/*
 * Runs a program as a child process and talks to it in JSON lines: requests go down its stdin,
 * replies come back on its stdout, and its stderr lands in a file in the temporary home. The
 * constructor builds the environment and pipes and spawns the child; the destructor closes stdin
 * and waits for the exit. A request passes through call, which numbers it and reads lines until
 * the same id returns. The other request methods add the check for success or failure on top and
 * report a mismatch as a test failure instead of throwing.
 */
#include "host.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::test::appcmds {

Host::Host(std::map<std::string, std::optional<std::string>> env) {
  // A HOME entry without a value still counts as given, so it removes the variable instead of
  // falling back to the temporary directory.
  if (!env.count("HOME")) env["HOME"] = home_.path().string();
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write end
  // of its own stdin, closing in_ would never give it end of file. The dup2 actions below yield
  // descriptors 0 to 2 without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int err = ::open((home_.path() / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // An inherited variable named in the map is dropped here, whether it is to be replaced or
    // removed, so no name appears twice. "PATH=/usr/bin" is looked up as "PATH".
    if (env.count(std::string(entry.substr(0, entry.find('='))))) continue;
    env_store.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_store.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // Pointers are taken only once env_store is complete, since a growing vector moves its strings
  // and would leave them dangling.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = QUORVEL_TESTHOST_PATH;
  char* argv[] = {path.data(), nullptr};
  int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err);
  if (rc != 0) throw std::runtime_error("spawn " + path + ": " + std::strerror(rc));
  in_ = in[1];
  out_ = out[0];
}

Host::~Host() {
  if (in_ >= 0) ::close(in_);
  // Stdin closed: the host ends after its answers in flight; a stuck one is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      // The blocking waitpid has already reaped the child, so the loop must not ask for it again.
      break;
    }
    ::usleep(5000);
  }
  if (out_ >= 0) ::close(out_);
}

// Hands out buffered lines first, even past the deadline, and keeps whatever follows the newline
// for the next call. Timeout, end of file and a read error all give nullopt.
std::optional<std::string> Host::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

json Host::call(const std::string& cmd, const json& args, std::chrono::milliseconds limit) {
  const long id = next_id_++;
  std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write to the host failed";
      return json();
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // One deadline covers all lines read here, so a stream of other output cannot extend the wait.
  // Lines with another id or none are discarded.
  while (auto reply = read_line(deadline)) {
    json r = json::parse(*reply);
    if (r.contains("id") && r["id"] == id) {
      last_answer_ = *reply;
      return r;
    }
  }
  ADD_FAILURE() << "no answer to " << cmd << "; host stderr:\n" << stderr_text();
  return json();
}

json Host::value(const std::string& cmd, const json& args) {
  json r = call(cmd, args);
  if (r.is_null()) return json();
  if (r["ok"] != true) {
    ADD_FAILURE() << cmd << " failed: " << r.dump();
    return json();
  }
  return r["value"];
}

std::string Host::error(const std::string& cmd, const json& args) {
  json r = call(cmd, args);
  if (r.is_null()) return {};
  if (r["ok"] != false || !r["error"].is_string()) {
    ADD_FAILURE() << cmd << " did not fail: " << r.dump().substr(0, 500);
    return {};
  }
  return r["error"].get<std::string>();
}

std::string Host::value_text(const std::string& cmd, const json& args) {
  json r = call(cmd, args);
  if (r.is_null()) return {};
  if (r["ok"] != true) {
    ADD_FAILURE() << cmd << " failed: " << r.dump();
    return {};
  }
  // The raw reply is parsed again because json sorts members by name, while ordered_json keeps the
  // order in which the host sent them.
  return nlohmann::ordered_json::parse(last_answer_)["value"].dump();
}

std::string Host::stderr_text() const { return read_text(home_.path() / "stderr.log"); }

}  // namespace quorvel::test::appcmds

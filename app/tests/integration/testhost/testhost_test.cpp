// The test host driven through its pipes, as the page's browser tests and the end-to-end
// tests drive it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A host process with its stdin and stdout on pipes, stderr in a file, HOME in a fresh
// temporary directory.
class Host {
 public:
  explicit Host(const char* path, std::vector<std::string> extra_args = {}) {
    home_ = fs::temp_directory_path() / ("quorvel-testhost-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(home_);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int err = ::open((home_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("HOME=")) continue;
      env_store.emplace_back(*e);
    }
    env_store.push_back("HOME=" + home_.string());
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store{path};
    for (auto& a : extra_args) argv_store.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path, &fa, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error(std::string("spawn ") + path);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    in_ = in[1];
    out_ = out[0];
  }

  ~Host() {
    close_stdin();
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void send(std::string_view text) {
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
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
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
      }
      ::usleep(5000);
    }
    return std::nullopt;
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
  fs::path home_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> exit_status_;
};

constexpr const char* kHost = QUORVEL_TESTHOST_PATH;
constexpr const char* kProbeHost = QUORVEL_TESTHOST_PROBE_PATH;

TEST(TestHost, ThousandRequestsInFlightAtOnceEachAnsweredOnceWithItsId) {
  Host host(kProbeHost);
  // No barrier call can answer until all 1,000 are running together.
  constexpr int kCount = 1000;
  std::string batch;
  std::set<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    json id = i % 2 ? json(i) : json("r-" + std::to_string(i));
    expected.insert(id.dump());
    batch += json{{"id", id}, {"cmd", "probe_barrier"}, {"args", {{"group", "thousand"}, {"count", kCount}}}}.dump();
    batch += '\n';
  }
  host.send(batch);
  std::map<std::string, int> seen;
  for (int i = 0; i < kCount; ++i) {
    auto line = host.read_line();
    ASSERT_TRUE(line) << "answers so far: " << i;
    json reply = json::parse(*line);
    EXPECT_EQ(reply["ok"], true) << *line;
    EXPECT_TRUE(reply.contains("value") && reply["value"].is_null()) << *line;
    ++seen[reply["id"].dump()];
  }
  host.close_stdin();
  EXPECT_EQ(host.read_line(), std::nullopt);  // nothing answered twice
  EXPECT_EQ(host.wait_exit(), 0);
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& [id, n] : seen) {
    EXPECT_TRUE(expected.count(id)) << id;
    EXPECT_EQ(n, 1) << id;
  }
}

TEST(TestHost, EventsFromBodiesReachStdoutWithTheirTarget) {
  Host host(kProbeHost);
  host.send_line(R"({"id":1,"cmd":"probe_emit","window":"mini-1","args":{"event":"tab:removed","window":"main","payload":{"tabId":"t1","targetWindowId":"mini-1"}}})");
  EXPECT_EQ(host.read_json(), json::parse(R"({"event":"tab:removed","window":"main","payload":{"tabId":"t1","targetWindowId":"mini-1"}})"));
  EXPECT_EQ(host.read_json(), json::parse(R"({"id":1,"ok":true,"value":null})"));
  host.send_line(R"({"id":2,"cmd":"probe_emit","args":{"event":"menu-event","payload":"open_settings"}})");
  EXPECT_EQ(host.read_line(), R"({"event":"menu-event","window":null,"payload":"open_settings"})");
  EXPECT_EQ(host.read_line(), R"({"id":2,"ok":true,"value":null})");
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(TestHost, BadLinesGetAnErrorReplyAndTheHostGoesOn) {
  Host host(kHost);
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<Case> cases = {
      {"not json", ""},  // the parser's own text; checked for shape below
      {"[1,2]", R"({"id":null,"ok":false,"error":"invalid request: expected a JSON object"})"},
      {R"({"cmd":"get_app_info"})", R"({"id":null,"ok":false,"error":"invalid request: missing field `id`"})"},
      {R"({"id":true,"cmd":"get_app_info"})",
       R"({"id":null,"ok":false,"error":"invalid request: `id` must be an integer or a string"})"},
      {R"({"id":1.5,"cmd":"get_app_info"})",
       R"({"id":null,"ok":false,"error":"invalid request: `id` must be an integer or a string"})"},
      {R"({"id":1})", R"({"id":1,"ok":false,"error":"invalid request: missing field `cmd`"})"},
      {R"({"id":"x","cmd":5})", R"({"id":"x","ok":false,"error":"invalid request: `cmd` must be a string"})"},
      {R"({"id":2,"cmd":"get_app_info","args":[1]})",
       R"({"id":2,"ok":false,"error":"invalid request: `args` must be an object"})"},
      {R"({"id":3,"cmd":"get_app_info","window":7})",
       R"({"id":3,"ok":false,"error":"invalid request: `window` must be a string"})"},
      {R"({"id":4,"cmd":"get_app_info","cmd":"list_profiles"})",
       R"({"id":null,"ok":false,"error":"invalid request: duplicate field `cmd`"})"},
      {R"({"id":4,"cmd":"get_app_info","args":{"x":[{"a":1,"a":2}]}})",
       R"({"id":null,"ok":false,"error":"invalid request: duplicate field `a`"})"},
      {R"({"id":5,"cmd":"get_app_info","args":)" + deep + "}",
       R"({"id":null,"ok":false,"error":"invalid request: recursion limit exceeded"})"},
      {R"({"id":6,"cmd":"list_profile"})", R"({"id":6,"ok":false,"error":"Command list_profile not found"})"},
      {R"({"id":7,"cmd":"Save_Profile","args":{}})", R"({"id":7,"ok":false,"error":"Command Save_Profile not found"})"},
      {R"({"id":8,"cmd":"get_clipboard_files","args":{"junk":[1,{"x":null}]}})", R"({"id":8,"ok":true,"value":[]})"},
  };
  for (const auto& c : cases) host.send_line(c.line);
  host.send("{\"id\":9,\"cmd\":\"get_\xff\xfe\"}\n");  // not UTF-8
  host.send("\n   \n");                                 // blank lines are skipped
  host.send_line(R"({"id":10,"cmd":"get_app_info","args":{"ignored":1}})");
  // Replies come in request order here: each of these is answered at once or fails before
  // a task starts, except the last, which is the only task.
  for (const auto& c : cases) {
    auto line = host.read_line();
    ASSERT_TRUE(line) << c.line;
    if (c.reply.empty()) {
      json r = json::parse(*line);
      EXPECT_EQ(r["id"], nullptr);
      EXPECT_EQ(r["ok"], false);
      EXPECT_TRUE(r["error"].get<std::string>().starts_with("invalid request: ")) << *line;
    } else {
      EXPECT_EQ(*line, c.reply) << c.line;
    }
  }
  json bad_utf8 = host.read_json();
  EXPECT_EQ(bad_utf8["ok"], false);
  EXPECT_EQ(bad_utf8["id"], nullptr);
  EXPECT_EQ(host.read_line(), R"({"id":10,"ok":true,"value":{"version":"0.2.13"}})");
  host.close_stdin();
  EXPECT_EQ(host.read_line(), std::nullopt);
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(TestHost, LastLineWithoutNewlineIsServedBeforeExit) {
  Host host(kHost);
  host.send(R"({"id":"last","cmd":"get_app_info"})");
  host.close_stdin();
  EXPECT_EQ(host.read_line(), R"({"id":"last","ok":true,"value":{"version":"0.2.13"}})");
  EXPECT_EQ(host.read_line(), std::nullopt);
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(TestHost, DumpCommandsListsTheShippedCommands) {
  Host host(kHost, {"--dump-commands"});
  std::string text;
  while (auto line = host.read_line()) text += *line + "\n";
  EXPECT_EQ(host.wait_exit(), 0);
  json shipped = json::parse(text);
  EXPECT_EQ(shipped, json::parse(R"([{"name":"capture_screenshot","args":[{"key":"mode","type":"string","required":true}]},)"
                                 R"({"name":"get_app_info","args":[]},{"name":"get_clipboard_files","args":[]},)"
                                 R"({"name":"get_third_party_licenses","args":[]},{"name":"load_window_layout","args":[]},)"
                                 R"({"name":"open_in_browser","args":[{"key":"url","type":"string","required":true}]},)"
                                 R"({"name":"save_window_layout","args":[{"key":"layout","type":"WindowLayout","required":true}]}])"));

  Host probe(kProbeHost, {"--dump-commands"});
  text.clear();
  while (auto line = probe.read_line()) text += *line + "\n";
  json all = json::parse(text);
  ASSERT_EQ(all.size(), shipped.size() + 2);
  auto barrier = std::find_if(all.begin(), all.end(), [](const json& c) { return c["name"] == "probe_barrier"; });
  ASSERT_NE(barrier, all.end());
  EXPECT_EQ(*barrier, json::parse(R"({"name":"probe_barrier","args":[{"key":"group","type":"string","required":true},)"
                                  R"({"key":"count","type":"u32","required":true}]})"));
}

TEST(TestHost, UnknownOptionIsRefused) {
  Host host(kHost, {"--bogus"});
  EXPECT_EQ(host.wait_exit(), 2);
  EXPECT_NE(host.stderr_text().find("usage:"), std::string::npos);
}

}  // namespace

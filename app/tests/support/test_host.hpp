#pragma once
// The shipped test host as the page drives it: requests by name, answers by id, and every
// event kept in arrival order so tests can wait for one and inspect them all. HOME is a
// fresh temporary directory unless the test names one. Tests of the line protocol itself
// write and read raw lines instead (send, read_line); the two ways are not mixed on one host.
#include "support/line_child.hpp"
#include "support/run_as.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace quorvel::test {

struct HostEvent {
  std::string name;
  nlohmann::json payload;
  // The window the event is for; null for every window.
  nlohmann::json window;
};

class TestHost {
 public:
  using json = nlohmann::json;

  struct Options {
    // `env` as for LineChild (a value sets, none removes); `args` follow the program's path
    // on its command line.
    LineChild::Env env;
    std::vector<std::string> args;
    std::string program = QUORVEL_TESTHOST_PATH;
    // Whom the host runs as (it then owns HOME): root ignores file permissions.
    std::optional<Unprivileged> user;
  };

  explicit TestHost(LineChild::Env env = {}, std::vector<std::string> args = {})
      : TestHost(Options{std::move(env), std::move(args)}) {}
  explicit TestHost(Options o) {
    if (!o.env.count("HOME")) o.env["HOME"] = home_.path().string();
    if (o.user && ::chown(home_.path().c_str(), o.user->uid, o.user->gid) != 0) {
      throw std::runtime_error("chown of the host's HOME failed");
    }
    o.args.insert(o.args.begin(), std::move(o.program));
    child_ = std::make_unique<LineChild>(std::move(o.args), std::move(o.env), (home_.path() / "stderr.log").string(),
                                         o.user);
  }
  // Stdin closed: the host ends after its answers in flight; a stuck one is killed.
  ~TestHost() {
    child_->close_stdin();
    child_->wait_exit(std::chrono::seconds(20));
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  pid_t pid() const { return child_->pid(); }

  // Raw lines, for tests of the protocol itself.
  void send(std::string_view bytes) {
    if (!child_->send(bytes)) ADD_FAILURE() << "write to the host failed";
  }
  void send_line(const std::string& line) { send(line + "\n"); }
  // The next stdout line, or none at its end or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return child_->read_line(limit);
  }
  json read_json() {
    auto line = read_line();
    if (!line) {
      ADD_FAILURE() << "no line from the host";
      return json();
    }
    return json::parse(*line);
  }
  void close_stdin() { child_->close_stdin(); }
  // The exit code, or none while the host still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!child_->wait_exit(limit)) return std::nullopt;
    return child_->exit_code();
  }

  // Sends one request and waits for its answer line, exactly as the host wrote it ("" when
  // none came); events on the way are kept.
  std::string call_raw(const std::string& cmd, const json& args = json::object(),
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const long id = post(cmd, args);
    return id < 0 ? std::string() : answer_raw(id, cmd, limit);
  }
  // Sends one request without waiting; its id for answer_raw, or -1 (a test failure).
  long post(const std::string& cmd, const json& args = json::object()) {
    const long id = next_id_++;
    if (!child_->send_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump())) {
      ADD_FAILURE() << "write to the host failed";
      return -1;
    }
    return id;
  }
  // The answer line of a posted request ("" and a test failure when none came).
  std::string answer_raw(long id, const std::string& cmd,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return reply(id, cmd, limit).line;
  }
  // An answer line with the events that came after the answer read before it.
  struct Reply {
    std::string line;
    std::vector<HostEvent> events;
  };
  Reply reply(long id, const std::string& cmd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) {
        Reply r{std::move(it->second.line),
                std::vector<HostEvent>(events_.begin() + static_cast<std::ptrdiff_t>(it->second.events_from),
                                       events_.begin() + static_cast<std::ptrdiff_t>(it->second.events_to))};
        answers_.erase(it);
        return r;
      }
      if (!read_more(deadline)) break;
    }
    ADD_FAILURE() << "no answer to " << cmd << "; host stderr:\n" << stderr_text();
    return {};
  }
  // The answer ({"ok": true, "value": ...} or {"ok": false, "error": ...}), null when none
  // came within `limit`.
  json call(const std::string& cmd, const json& args = json::object(),
            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string raw = call_raw(cmd, args, limit);
    return raw.empty() ? json() : json::parse(raw);
  }
  // The answer's value; a test failure (and null) when the call failed.
  json value(const std::string& cmd, const json& args = json::object()) {
    std::string raw = succeeded(cmd, args);
    return raw.empty() ? json() : json::parse(raw)["value"];
  }
  // The answer's value as the host wrote it (keys in its order, compact); "" on failure.
  std::string value_text(const std::string& cmd, const json& args = json::object()) {
    std::string raw = succeeded(cmd, args);
    return raw.empty() ? std::string() : nlohmann::ordered_json::parse(raw)["value"].dump();
  }
  // The answer's error text; a test failure (and "") when the call succeeded.
  std::string error(const std::string& cmd, const json& args = json::object()) {
    json r = call(cmd, args);
    if (r.is_null()) return {};
    if (r["ok"] != false || !r["error"].is_string()) {
      ADD_FAILURE() << cmd << " did not fail: " << r.dump().substr(0, 500);
      return {};
    }
    return r["error"].get<std::string>();
  }

  // Reads until some kept event satisfies `pred`; that event, or none after `limit`.
  std::optional<HostEvent> wait_event(const std::function<bool(const HostEvent&)>& pred,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t checked = 0;
    for (;;) {
      for (; checked < events_.size(); ++checked) {
        if (pred(events_[checked])) return events_[checked];
      }
      if (!read_more(deadline)) return std::nullopt;
    }
  }
  // Until the concatenated "session:output" bytes of `session_id` contain `needle`.
  bool wait_output(const std::string& session_id, const std::string& needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (output(session_id).find(needle) != std::string::npos) return true;
      if (!read_more(deadline)) return false;
    }
  }
  std::optional<HostEvent> wait_status(const std::string& session_id, const std::string& status,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_event(
        [&](const HostEvent& e) {
          return e.name == "session:status" && e.payload["session_id"] == session_id &&
                 e.payload["status"] == status;
        },
        limit);
  }

  const std::vector<HostEvent>& events() const { return events_; }
  std::vector<HostEvent> events_named(const std::string& name) const {
    std::vector<HostEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // The "session:output" bytes of one session so far, as text.
  std::string output(const std::string& session_id) const {
    std::string out;
    for (const auto& e : events_) {
      if (e.name != "session:output" || e.payload["session_id"] != session_id) continue;
      for (const auto& b : e.payload["data"]) out.push_back(static_cast<char>(b.get<int>()));
    }
    return out;
  }

  std::string stderr_text() const { return read_text(home_.path() / "stderr.log"); }

 private:
  // The answer line of a call that succeeded; "" and a test failure otherwise.
  std::string succeeded(const std::string& cmd, const json& args) {
    std::string raw = call_raw(cmd, args);
    if (raw.empty()) return {};
    if (json r = json::parse(raw); r["ok"] != true) {
      ADD_FAILURE() << cmd << " failed: " << r.dump();
      return {};
    }
    return raw;
  }

  bool read_more(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = child_->read_line(left);
    if (!line) return false;
    // Answers start {"id":<n>,...}; everything else is an event.
    constexpr std::string_view kAnswer = R"({"id":)";
    if (line->starts_with(kAnswer)) {
      const long id = std::stol(line->substr(kAnswer.size()));
      answers_[id] = Answer{std::move(*line), events_at_answer_, events_.size()};
      events_at_answer_ = events_.size();
      return true;
    }
    json r = json::parse(*line);
    events_.push_back(HostEvent{r["event"].get<std::string>(), r["payload"], r.value("window", json())});
    return true;
  }

  struct Answer {
    std::string line;
    // The events between the answer that came before and this one.
    std::size_t events_from;
    std::size_t events_to;
  };

  TempDir home_;
  std::unique_ptr<LineChild> child_;
  std::vector<HostEvent> events_;
  // Answer lines by id, parsed only when asked for.
  std::map<long, Answer> answers_;
  std::size_t events_at_answer_ = 0;
  long next_id_ = 1;
};

}  // namespace quorvel::test

#pragma once
// The shipped test host as the page drives it: requests by name, answers by id, and
// every event kept in arrival order so tests can wait for one and inspect them all.
#include "support/line_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test::sesscmds {

using nlohmann::json;

struct Event {
  std::string name;
  json payload;
};

class SessionHost {
 public:
  // HOME is a fresh temporary directory; `env` entries are added, `args` follow the
  // host's path on its command line.
  explicit SessionHost(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {});
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }

  // Sends one request and waits for its answer; events on the way are kept.
  json call(const std::string& cmd, const json& args = json::object(),
            std::chrono::seconds limit = std::chrono::seconds(60));
  // The answer line exactly as the host wrote it ("" when none came), for answers too
  // large to parse quickly.
  std::string call_raw(const std::string& cmd, const json& args = json::object(),
                       std::chrono::seconds limit = std::chrono::seconds(60));
  // The answer's value (a test failure when the call failed).
  json value(const std::string& cmd, const json& args = json::object());
  // The answer's error text (a test failure when the call succeeded).
  std::string error(const std::string& cmd, const json& args = json::object());

  // Reads until some kept event satisfies `pred`; that event, or none after `limit`.
  std::optional<Event> wait_event(const std::function<bool(const Event&)>& pred,
                                  std::chrono::seconds limit = std::chrono::seconds(60));
  // Until the concatenated "session:output" bytes of `session_id` contain `needle`.
  bool wait_output(const std::string& session_id, const std::string& needle,
                   std::chrono::seconds limit = std::chrono::seconds(60));
  std::optional<Event> wait_status(const std::string& session_id, const std::string& status,
                                   std::chrono::seconds limit = std::chrono::seconds(60));

  const std::vector<Event>& events() const { return events_; }
  std::vector<Event> events_named(const std::string& name) const;
  // The "session:output" bytes of one session so far, as text.
  std::string output(const std::string& session_id) const;

  std::string stderr_text() const;

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);

  TempDir home_;
  std::unique_ptr<LineChild> child_;
  std::vector<Event> events_;
  // Answer lines by id, parsed only when asked for.
  std::map<long, std::string> answers_;
  long next_id_ = 1;
};

// The bytes of a text as the page sends them.
json bytes_of(const std::string& text);
std::string text_of(const json& bytes);

}  // namespace quorvel::test::sesscmds

#pragma once
// The shipped test host as a child process, with an environment the test chooses: HOME in
// a fresh temporary directory, and variables set or removed (DISPLAY, PATH, XDG_DATA_HOME).
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

namespace quorvel::test::appcmds {

using nlohmann::json;

class Host {
 public:
  // `env`: a value replaces the inherited variable, none removes it. HOME is the
  // temporary home unless `env` names it.
  explicit Host(std::map<std::string, std::optional<std::string>> env = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }

  // Sends one request and waits for its answer ({"ok": true, "value": ...} or
  // {"ok": false, "error": ...}); events on the way are skipped. A null json when no
  // answer came within `limit`.
  json call(const std::string& cmd, const json& args = json::object(),
            std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The answer's value; a test failure (and null) when the call failed.
  json value(const std::string& cmd, const json& args = json::object());
  // The answer's error text; a test failure (and "") when the call succeeded.
  std::string error(const std::string& cmd, const json& args = json::object());

  // The answer's value as the host wrote it (keys in its order, compact); "" on failure.
  std::string value_text(const std::string& cmd, const json& args = json::object());

  std::string stderr_text() const;

 private:
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);

  TempDir home_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string last_answer_;
  long next_id_ = 1;
};

}  // namespace quorvel::test::appcmds

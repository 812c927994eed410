#pragma once
// Captures log lines ("LEVEL target: message key=value") while alive, for assertions.
#include "util/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::test {

class LogCapture {
 public:
  // Raises the listed targets to `level` for the capture's lifetime.
  explicit LogCapture(std::vector<std::string> targets = {},
                      core::util::log::Level level = core::util::log::Level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain every needle.
  std::vector<std::string> matching(std::initializer_list<std::string_view> needles) const;
  bool contains(std::string_view needle) const;
  // Waits until a line holds the needle (lines written on other threads may trail the
  // event a test saw); false when none came within the limit.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::vector<std::string> targets_;
};

}  // namespace quorvel::test

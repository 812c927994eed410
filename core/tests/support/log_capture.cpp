/*
 * Collects formatted log lines in a sink that is attached for as long as the capture lives.
 * Logging threads append through spdlog's base_sink, while the queries work on copies taken under
 * the same mutex, so a test may search while other threads still log.
 */
#include "support/log_capture.hpp"

#include <thread>

namespace quorvel::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so it must not lock again as lines() and
  // clear() do.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string level;
    switch (msg.level) {
      case spdlog::level::trace: level = "TRACE"; break;
      case spdlog::level::debug: level = "DEBUG"; break;
      case spdlog::level::info: level = "INFO"; break;
      case spdlog::level::warn: level = "WARN"; break;
      // Every remaining level, critical included, is shown as ERROR.
      default: level = "ERROR"; break;
    }
    lines_.push_back(level + " " + std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(std::vector<std::string> targets, core::util::log::Level level)
    : sink_(std::make_shared<Sink>()), targets_(std::move(targets)) {
  // Levels are set before the sink is attached, so the capture starts with its targets already at
  // the wanted level.
  for (const auto& t : targets_) core::util::log::Logger::get(t).set_level(level);
  core::util::log::add_sink(sink_);
}

LogCapture::~LogCapture() {
  core::util::log::remove_sink(sink_);
  // Back to the process filter.
  for (const auto& t : targets_) core::util::log::Logger::get(t).set_level(core::util::log::configured_level(t));
}

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

std::vector<std::string> LogCapture::matching(std::initializer_list<std::string_view> needles) const {
  std::vector<std::string> out;
  for (auto& l : sink_->lines()) {
    bool all = true;
    // An empty list of needles leaves this true and so matches every line.
    for (auto n : needles) all = all && l.find(n) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

bool LogCapture::contains(std::string_view needle) const { return !matching({needle}).empty(); }

bool LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Looks once before checking the time, so a zero limit still finds a line that is already there.
  while (!contains(needle)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace quorvel::test

#pragma once
// Structured logging: one spdlog logger per target (the module path, e.g.
// "quorvel_core::mcp::relay"), fields rendered as key=value after the message.
//
// Level filter: QUORVEL_LOG holds comma-separated directives, each "level" or
// "target=level"; a target directive covers that target and every target below
// it ("quorvel_core::mcp" covers "quorvel_core::mcp::relay"), the longest match
// wins, invalid directives are ignored; with no valid directive only ERROR is
// written. Colour is off when NO_COLOR is set and non-empty.
//
// Thread-safety: every function and Logger method may be called from any thread.
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvel::core::util::log {

enum class Level { trace, debug, info, warn, error, off };

struct Field {
  std::string key;
  std::string value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  template <class T>
    requires(std::is_arithmetic_v<T>)
  Field(std::string k, T v) : key(std::move(k)), value(fmt::format("{}", v)) {}
};

using Fields = std::initializer_list<Field>;

class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> impl) : impl_(std::move(impl)) {}

  // The logger of a target; created on first use, kept for the process.
  static Logger& get(std::string_view target);

  bool enabled(Level level) const;
  void log(Level level, std::string_view message, Fields fields = {}) const;

  void trace(std::string_view m, Fields f = {}) const { log(Level::trace, m, f); }
  void debug(std::string_view m, Fields f = {}) const { log(Level::debug, m, f); }
  void info(std::string_view m, Fields f = {}) const { log(Level::info, m, f); }
  void warn(std::string_view m, Fields f = {}) const { log(Level::warn, m, f); }
  void error(std::string_view m, Fields f = {}) const { log(Level::error, m, f); }

  const std::string& target() const { return impl_->name(); }
  void set_level(Level level);

 private:
  std::shared_ptr<spdlog::logger> impl_;
};

enum class Output { stdout_stream, stderr_stream };

struct Options {
  Output output = Output::stdout_stream;
  // Filter directives as QUORVEL_LOG would hold them; unset means "read QUORVEL_LOG".
  std::optional<std::string> filter;
  // Colour; unset means "on unless NO_COLOR is set and non-empty".
  std::optional<bool> color;
};

// Installs the console sink and the level filter. May be called again (tests do);
// existing loggers take the new sink and levels.
void init(const Options& options = {});

// The level a target gets from a list of directives (exposed for tests).
Level level_for(std::string_view directives, std::string_view target);

// The level a target gets from the filter installed by init().
Level configured_level(std::string_view target);

// Colour choice for a NO_COLOR value (nullptr when unset): off only when set and non-empty.
bool color_for_no_color(const char* no_color);

// Adds or removes an extra sink on every logger (for tests that assert log lines).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Renders "message key=value key=value".
std::string render(std::string_view message, Fields fields);

}  // namespace quorvel::core::util::log

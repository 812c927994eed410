/*
 * Hands out one logger per target, each with a level chosen from a comma-separated directive list.
 * All loggers write to one shared distributing sink, so init can replace the console beneath
 * loggers that already exist and then reset their levels. Logger::get creates a logger on first
 * use and, if init has not run, first does the same setup from the environment. The directives,
 * console and logger map live in one process-wide state behind a mutex.
 */
#include "util/log.hpp"
#include "util/text.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace quorvel::core::util::log {
namespace {

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// Ignores case. An empty result tells level_for that a bare word is not a level and may be a
// target.
std::optional<Level> parse_level(std::string_view s) {
  const std::string l = to_lower_ascii(s);
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn" || l == "warning") return Level::warn;
  if (l == "error") return Level::error;
  if (l == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    // isalnum is undefined for negative values other than EOF, hence the cast for bytes above
    // 0x7f.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
  }
  return true;
}

// A target directive covers the target itself and its descendants by module path.
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  // Requiring "::" next keeps to whole path parts: "a::b" covers "a::b::c" but not "a::bc".
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Upper-case level names: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      // Padded to five characters so that the text after the level lines up.
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::warn: name = " WARN"; break;
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones custom flags along with their formatter; this one has no state, so a new one
  // will do.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be added before set_pattern, which compiles the pattern and looks up custom
  // flags as it does so.
  f->add_flag<LevelFlag>('*');
  // The literal Z holds because the formatter runs on UTC. Colour covers only the level, between
  // %^ and %$, and %n prints the target.
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

// mu guards everything but the contents of dist, which has a lock of its own.
struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> console;
  std::string directives;
  // Entries are never erased here and each Logger sits on the heap, so references from get stay
  // valid. std::less<> allows lookup by string_view without building a string.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  bool initialised = false;
};

State& state() {
  static State* s = new State();  // never destroyed: loggers may be used during static teardown
  return *s;
}

// Call with s.mu held, as it replaces s.console.
void install_console(State& s, const Options& o) {
  bool color = o.color.value_or(color_for_no_color(std::getenv("NO_COLOR")));
  // With always, colour codes are written even when the output is not a terminal.
  auto mode = color ? spdlog::color_mode::always : spdlog::color_mode::never;
  std::shared_ptr<spdlog::sinks::sink> console;
  if (o.output == Output::stderr_stream) {
    console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
  } else {
    console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
  }
  console->set_formatter(make_formatter());
  // Without this a repeated init would print each line once per console installed.
  if (s.console) s.dist->remove_sink(s.console);
  s.console = console;
  s.dist->add_sink(console);
}

}  // namespace

// With "warn,a=info,a::b=debug", target a::b::c gets debug, a::x gets info and z gets warn. A
// covering target beats a bare level wherever it stands in the list.
Level level_for(std::string_view directives, std::string_view target) {
  std::optional<Level> global;
  std::optional<Level> best;
  size_t best_len = 0;
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view d = trim_ascii(directives.substr(0, comma), kBlanks);
    // The list is shortened before any check, so each continue still moves on.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (d.empty()) continue;
    size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(d)) {
        global = *l;
      } else if (valid_target(d) && covers(d, target) && d.size() >= best_len) {
        // A bare target enables everything below it.
        best = Level::trace;
        best_len = d.size();
      }
      continue;
    }
    std::string_view t = trim_ascii(d.substr(0, eq), kBlanks);
    auto l = parse_level(trim_ascii(d.substr(eq + 1), kBlanks));
    if (!l || !valid_target(t)) continue;
    // With >= the later of two equally long matches wins: "a=info,a=debug" gives debug.
    if (covers(t, target) && t.size() >= best_len) {
      best = *l;
      best_len = t.size();
    }
  }
  if (best) return *best;
  if (global) return *global;
  return Level::error;
}

bool color_for_no_color(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

// Works from the directives, so a level given through Logger::set_level does not show here.
Level configured_level(std::string_view target) {
  State& s = state();
  std::lock_guard lk(s.mu);
  return level_for(s.directives, target);
}

void init(const Options& options) {
  State& s = state();
  std::lock_guard lk(s.mu);
  // A filter that is set but empty still keeps the environment variable from being read.
  if (options.filter) {
    s.directives = *options.filter;
  } else {
    const char* v = std::getenv("QUORVEL_LOG");
    s.directives = v ? v : "";
  }
  install_console(s, options);
  s.initialised = true;
  // Overrides levels set by hand earlier. Logger::set_level does not take s.mu, so calling it
  // under the lock cannot deadlock.
  for (auto& [name, lg] : s.loggers) lg->set_level(level_for(s.directives, name));
}

Logger& Logger::get(std::string_view target) {
  State& s = state();
  // Held through lookup and creation, so two threads asking for a new target get the same Logger.
  std::lock_guard lk(s.mu);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return *it->second;
  // No logger can exist before this point, so unlike init there are no levels to refresh.
  if (!s.initialised) {
    const char* v = std::getenv("QUORVEL_LOG");
    s.directives = v ? v : "";
    install_console(s, {});
    s.initialised = true;
  }
  std::string name(target);
  auto impl = std::make_shared<spdlog::logger>(name, s.dist);
  impl->set_level(to_spd(level_for(s.directives, name)));
  // Flushes after each message, so lines do not wait in a buffer.
  impl->flush_on(spdlog::level::trace);
  auto [it, _] = s.loggers.emplace(name, std::make_unique<Logger>(impl));
  return *it->second;
}

void Logger::set_level(Level level) { impl_->set_level(to_spd(level)); }

bool Logger::enabled(Level level) const { return impl_->should_log(to_spd(level)); }

void Logger::log(Level level, std::string_view message, Fields fields) const {
  auto l = to_spd(level);
  // Checked before render so that a disabled message costs no string building.
  if (!impl_->should_log(l)) return;
  // The text goes in as an argument, so braces in it are not read as format fields.
  impl_->log(l, "{}", render(message, fields));
}

// Needs no s.mu, since dist locks itself. Sinks added here survive init, which swaps only the
// console.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { state().dist->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { state().dist->remove_sink(sink); }

// Values are copied without quotes or escapes: "started" with port 80 gives "started port=80".
std::string render(std::string_view message, Fields fields) {
  std::string out(message);
  for (const Field& f : fields) {
    out.push_back(' ');
    out.append(f.key);
    out.push_back('=');
    out.append(f.value);
  }
  return out;
}

}  // namespace quorvel::core::util::log

#include "portforward/port_detector.hpp"
#include "util/peer_limits.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <utility>

namespace quorvel::core::portforward {
namespace {

// RE2's \d and \s are ASCII-only; the announcements are matched with Unicode
// classes, so a port followed by a non-ASCII digit is one unreadable number, not
// a shorter port. White space is Unicode White_Space.
#define QV_D "\\p{Nd}"
#define QV_S "[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]"

constexpr std::array<const char*, 6> kPortPatterns = {
    "https?://(?:localhost|127\\.0\\.0\\.1):(" QV_D "{1,5})",
    "(?i)listening" QV_S "+on" QV_S "+(?:port" QV_S "+)?(" QV_D "{1,5})",
    "(?i)ready" QV_S "+on" QV_S "+https?://(?:localhost|127\\.0\\.0\\.1):(" QV_D "{1,5})",
    "(?i)started" QV_S "+(?:server" QV_S "+)?on" QV_S "+(?:0\\.0\\.0\\.0|localhost|127\\.0\\.0\\.1):(" QV_D "{1,5})",
    "(?i)local:" QV_S "+https?://(?:localhost|127\\.0\\.0\\.1):(" QV_D "{1,5})",
    "(?i)(?:dev(?:elopment)?" QV_S "+)?server" QV_S "+(?:started|running)" QV_S "+(?:at|on)" QV_S
    "+https?://(?:localhost|127\\.0\\.0\\.1):(" QV_D "{1,5})",
};

#undef QV_D
#undef QV_S

constexpr std::array<std::pair<const char*, const char*>, 10> kFrameworkHints = {{
    {"(?i)next(?:\\.?js)?", "Next.js"},
    {"(?i)vite", "Vite"},
    {"(?i)nuxt", "Nuxt"},
    {"(?i)django", "Django"},
    {"(?i)flask", "Flask"},
    {"(?i)rails", "Rails"},
    {"(?i)spring", "Spring Boot"},
    {"(?i)express", "Express"},
    {"(?i)fastapi", "FastAPI"},
    {"(?i)uvicorn", "Uvicorn"},
}};

struct Tables {
  std::vector<std::unique_ptr<RE2>> ports;
  std::vector<std::pair<std::unique_ptr<RE2>, std::string>> hints;
};

const Tables& tables() {
  static const Tables t = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    Tables out;
    for (const char* p : kPortPatterns) out.ports.push_back(std::make_unique<RE2>(p, opts));
    for (const auto& [p, label] : kFrameworkHints) out.hints.emplace_back(std::make_unique<RE2>(p, opts), label);
    return out;
  }();
  return t;
}

// Only ASCII digits make a port; any other decimal digit makes the capture unreadable.
std::optional<uint16_t> parse_port(std::string_view digits) {
  uint32_t v = 0;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<std::string> label_for(std::string_view text) {
  for (const auto& [re, label] : tables().hints) {
    if (RE2::PartialMatch(text, *re)) return label;
  }
  return std::nullopt;
}

}  // namespace

std::vector<DetectedEndpoint> PortDetector::scan(std::string_view text) {
  std::vector<DetectedEndpoint> found;
  if (reported_ports_.size() >= peer::kDetectedPorts) return found;
  std::optional<std::optional<std::string>> label;  // computed at most once per chunk
  for (const auto& re : tables().ports) {
    size_t pos = 0;
    re2::StringPiece groups[2];
    while (pos <= text.size() &&
           re->Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
      // Every pattern needs at least a few characters, so a match always advances.
      pos = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
      if (groups[0].empty()) ++pos;
      if (groups[1].data() == nullptr) continue;
      const auto port = parse_port(std::string_view(groups[1].data(), groups[1].size()));
      if (!port || *port < 1024) continue;
      if (!reported_ports_.insert(*port).second) continue;
      if (!label) label = label_for(text);
      found.push_back(DetectedEndpoint{"127.0.0.1", *port, "http", *label});
      if (reported_ports_.size() >= peer::kDetectedPorts) return found;
    }
  }
  return found;
}

}  // namespace quorvel::core::portforward

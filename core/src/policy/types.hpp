#pragma once
// What an agent may ask for (Capability) and the verdicts on it (PolicyDecision).
//
// JSON: the six plain capabilities as snake_case strings ("screen_capture"), a tool call
// as {"tool_call":{"tool_name":"N"}}; decisions as "allow", "deny", "ask".
//
// Plain values; safe to copy and hand between threads.
#include "util/json_record.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core::policy::types {

class Capability {
 public:
  enum class Kind { ScreenCapture, FileUpload, BrowserOpen, ClipboardRead, ClipboardWrite, NotifyShow, ToolCall };

  Capability() = default;  // ScreenCapture
  static Capability of(Kind kind) { return Capability(kind, {}); }
  static Capability tool_call(std::string tool_name) { return Capability(Kind::ToolCall, std::move(tool_name)); }

  // Exact, case-sensitive names ("screenshot", "file.upload", ...), else "tool.call:"
  // followed by the tool name (possibly empty); anything else gives nothing.
  static std::optional<Capability> from_str_loose(std::string_view text);

  Kind kind() const { return kind_; }
  // Empty unless kind() is ToolCall.
  const std::string& tool_name() const { return tool_name_; }

  // The text form used in events: "tool.call:N" for a tool call, the JSON name otherwise.
  std::string text() const;

  friend bool operator==(const Capability&, const Capability&) = default;

 private:
  Capability(Kind kind, std::string tool_name) : kind_(kind), tool_name_(std::move(tool_name)) {}
  Kind kind_ = Kind::ScreenCapture;
  std::string tool_name_;
};

util::json::Status json_read(const util::json::Input& in, Capability& out);
void json_write(util::json::Sink& out, const Capability& c);

enum class PolicyDecision { Allow, Deny, Ask };

inline auto json_schema(util::json::Tag<PolicyDecision>) {
  return util::json::string_enum<PolicyDecision>("PolicyDecision", "allow", "deny", "ask");
}

struct PolicyRule {
  std::string host_pattern;  // "*", "*." + suffix, or an exact host
  Capability capability;
  PolicyDecision decision = PolicyDecision::Ask;
};

struct CapabilityHash {
  std::size_t operator()(const Capability& c) const noexcept {
    return std::hash<std::string>{}(c.tool_name()) * 31u + static_cast<std::size_t>(c.kind());
  }
};

}  // namespace quorvel::core::policy::types

#pragma once
// Which platform commands ("plugin:<family>|<command>") a window's page may
// call. One capability: windows labelled "main" or matching "mini-*" get the
// listed commands and the binding's own reports, every other window none. Application commands (names
// without the "plugin:" prefix) are not gated here. Immutable; thread-safe.
#include "util/expected.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quorvel::app::config {

class Capability {
 public:
  // The permitted platform commands the pages call, by family (the binding's own
  // reports aside).
  static std::span<const std::string_view> commands();

  static bool is_platform_command(std::string_view command);
  static bool window_matches(std::string_view label);
  static bool allows(std::string_view label, std::string_view command);

  // Ok, or the refusal text "{command} not allowed in window {label}".
  static core::util::Expected<void> check(std::string_view label, std::string_view command);
};

// Glob match with '*' as the only wildcard.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quorvel::app::config

#pragma once
// The page side of the binding: the script the shell injects at document start into
// the top frame of its own pages. It defines the frozen `window.__QUORVEL__` (see
// app/src/lib/bridge.ts for what the page relies on).
#include <string>
#include <string_view>

namespace quorvel::app::shell {

// The script with the window's label, the OS name and the window's nonce written in
// as JSON string literals. The nonce never becomes reachable from page code.
std::string bridge_script(std::string_view label, std::string_view os, std::string_view nonce);

// The name of the script-message handler the script posts to.
inline constexpr const char* kMessageHandler = "quorvel";

}  // namespace quorvel::app::shell

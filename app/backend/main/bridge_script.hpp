#pragma once
// The page side of the binding: the script the shell injects at document start into
// the top frame of its own pages. It defines the frozen `window.__QUORVEL__` (see
// app/src/lib/bridge.ts for what the page relies on). Its text is bridge.js.in, built
// into the shell; the page tests inject that same file.
#include <string>
#include <string_view>

namespace quorvel::app::shell {

// The script with the window's label, the OS name and the window's nonce written in
// as JSON string literals. The nonce never becomes reachable from page code.
std::string bridge_script(std::string_view label, std::string_view os, std::string_view nonce);

// The name of the script-message handler the script posts to.
inline constexpr const char* kMessageHandler = "quorvel";

// The notifications a window's own page gets: a close request (held back while the page
// listens for it; the page then destroys the window or keeps it), the new inner size in
// physical pixels, and whether the window now has the focus.
inline constexpr std::string_view kCloseRequestedEvent = "window://close-requested";
inline constexpr std::string_view kResizedEvent = "window://resized";
inline constexpr std::string_view kFocusChangedEvent = "window://focus-changed";

}  // namespace quorvel::app::shell

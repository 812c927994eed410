/*
 * Decides whether a window may call a command, from constant lists compiled into the program.
 * Commands without the platform prefix pass at once; the others need both a window label that fits
 * a pattern and an exact entry in one of the two command lists. check turns the same decision into
 * an error text for the caller. There is no mutable state, so calls may come in any order and from
 * any thread.
 */
#include "config/capability.hpp"

#include <algorithm>
#include <array>

namespace quorvel::app::config {

namespace {

// Patterns for glob_match. "mini-*" fits "mini-1" and also "mini-" itself, as the star may stand
// for nothing; "main" fits only that exact label.
constexpr std::array<std::string_view, 2> kWindows{"main", "mini-*"};

// The shell's read-only window queries plus the controls the pages' own title
// bars use (close, destroy, minimize, toggle_maximize, start_dragging,
// start_resize_dragging). show, hide, set_focus, set_title and the other
// setters are deliberately absent.
constexpr std::array<std::string_view, 109> kCommands{
    // window (32)
    "plugin:window|available_monitors", "plugin:window|close", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|destroy", "plugin:window|get_all_windows",
    "plugin:window|inner_position", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|minimize", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|start_dragging", "plugin:window|start_resize_dragging", "plugin:window|theme",
    "plugin:window|title", "plugin:window|toggle_maximize",
    // menu (22)
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // tray (11)
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // path (8)
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // app (7)
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|version", "plugin:app|shell_version",
    // os (7)
    "plugin:os|arch", "plugin:os|exe_extension", "plugin:os|family", "plugin:os|locale", "plugin:os|os_type",
    "plugin:os|platform", "plugin:os|version",
    // image (5)
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // event (4)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // updater (4)
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
    // webview (4)
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size",
    // dialog (3)
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // resources (1)
    "plugin:resources|close",
    // shell (1)
    "plugin:shell|open",
};

// The binding's own reports, which the shell's script in the page sends for it: allowed
// in the same windows, beside the commands the pages call.
constexpr std::array<std::string_view, 1> kBindingReports{"plugin:event|consumed"};

// A command starting with this is subject to the lists above. One without it is allowed in every
// window, so a command that needs this control must carry the prefix.
constexpr std::string_view kPlatformPrefix = "plugin:";

}  // namespace

// The whole text must match, not just a part of it. "*" stands for any run of characters,
// including none; every other character, "?" too, stands for itself, and case counts.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // Tracing "*ab" against "aab": the star first takes nothing and "a" matches, then "b" meets the
  // second "a". The search goes back, lets the star take one character, and "ab" matches the rest.
  while (t < text.size()) {
    // Tested before the literal comparison, so a "*" in the pattern stays a wildcard even where
    // the text holds a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers where the star is and where its run began. A later star replaces an earlier one,
      // since whatever the earlier one matched can stay as it is.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: the star takes one more character and the pattern resumes just
      // behind it. mark only grows, so the loop ends.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means the text was too short: "main" does not match "mai".
  return p == pattern.size();
}

// A view of the constant array, valid for the program's whole run. The binding's own reports are
// not in it, although allows accepts them.
std::span<const std::string_view> Capability::commands() { return kCommands; }

bool Capability::is_platform_command(std::string_view command) { return command.starts_with(kPlatformPrefix); }

bool Capability::window_matches(std::string_view label) {
  return std::any_of(kWindows.begin(), kWindows.end(), [&](std::string_view p) { return glob_match(p, label); });
}

// In "main", "plugin:window|close" is allowed and "plugin:window|show" is not, as it is not
// listed. In a window labelled "other" both are refused, while "save_window_layout" is allowed
// there because it lacks the prefix.
bool Capability::allows(std::string_view label, std::string_view command) {
  if (!is_platform_command(command)) return true;
  if (!window_matches(label)) return false;
  // Names are compared whole and case-sensitively, with no patterns, so each new platform command
  // needs its own entry. The search is linear and does not depend on the lists' order.
  return std::find(kCommands.begin(), kCommands.end(), command) != kCommands.end() ||
         std::find(kBindingReports.begin(), kBindingReports.end(), command) != kBindingReports.end();
}

core::util::Expected<void> Capability::check(std::string_view label, std::string_view command) {
  // An empty result means allowed. A refusal names both sides, for example "plugin:window|show not
  // allowed in window main".
  if (allows(label, command)) return {};
  return core::util::unexpected(std::string(command) + " not allowed in window " + std::string(label));
}

}  // namespace quorvel::app::config

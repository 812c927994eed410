/*
 * Holds a table of the platform commands, giving for each the arguments it takes and the shape of
 * its result. The table is built and sorted once, on the first call of plugin_calls, and then only
 * read. find_plugin_call searches it by name and describe_plugin_calls writes it out as JSON in
 * the same order. Nothing here carries out a command; the entries are descriptions only.
 */
#include "lib/plugin_calls.hpp"

#include <algorithm>

namespace quorvel::app {

namespace {

// The two helpers differ only in the `required` flag: this one marks an argument that must be
// given, the next one that may be left out.
PluginArg plugin_needs(std::string key, shape::Shape s) { return {std::move(key), true, std::move(s)}; }
PluginArg plugin_takes(std::string key, shape::Shape s) { return {std::move(key), false, std::move(s)}; }

// Returns the finished table in name order, which find_plugin_call depends on. A new command can
// be added anywhere in the list, as the sort at the end puts it in place.
std::vector<PluginCallSpec> described_plugin_calls() {
  using namespace shape;
  const auto needs = plugin_needs;
  const auto takes = plugin_takes;
  const Shape none = null();
  // Sizes and positions in physical pixels.
  const Shape physical_size = record({field("width", number()), field("height", number())}, "PhysicalSize");
  // One shape serves both the inner and the outer position, so the two results cannot drift apart;
  // the size record above does the same for sizes.
  const Shape physical_position = record({field("x", number()), field("y", number())}, "PhysicalPosition");
  // Each entry reads as name, arguments, result. Empty braces mean the command takes no arguments,
  // and `none` means it answers null.
  std::vector<PluginCallSpec> calls{
      {"plugin:os|platform", {}, string()},
      {"plugin:os|os_type", {}, string()},
      {"plugin:os|family", {}, string()},
      {"plugin:os|arch", {}, string()},
      {"plugin:os|version", {}, string()},
      {"plugin:os|exe_extension", {}, string()},
      {"plugin:os|locale", {}, nullable(string())},

      {"plugin:app|name", {}, string()},
      {"plugin:app|version", {}, string()},
      {"plugin:app|identifier", {}, string()},
      {"plugin:app|shell_version", {}, string()},

      {"plugin:window|close", {}, none},
      {"plugin:window|destroy", {}, none},
      {"plugin:window|minimize", {}, none},
      {"plugin:window|toggle_maximize", {}, none},
      {"plugin:window|internal_toggle_maximize", {}, none},
      {"plugin:window|start_dragging", {}, none},
      {"plugin:window|start_resize_dragging",
       {needs("value",
              one_of({"North", "South", "East", "West", "NorthEast", "NorthWest", "SouthEast", "SouthWest"}))},
       none},
      {"plugin:window|title", {}, string()},
      {"plugin:window|scale_factor", {}, number()},
      {"plugin:window|theme", {}, one_of({"dark", "light"})},
      {"plugin:window|inner_size", {}, physical_size},
      {"plugin:window|outer_size", {}, physical_size},
      {"plugin:window|inner_position", {}, physical_position},
      {"plugin:window|outer_position", {}, physical_position},
      {"plugin:window|get_all_windows", {}, array(string())},

      {"plugin:webview|internal_toggle_devtools", {}, none},
      {"plugin:webview|get_all_webviews", {}, array(string())},

      // The binding's own reports of its first and last close-request listener.
      {"plugin:event|listen", {needs("event", string())}, none},
      {"plugin:event|unlisten", {needs("event", string())}, none},
      // The binding's own report of the output entries its page has taken in.
      {"plugin:event|consumed", {needs("seqs", array(number()))}, none},

      // An http(s) address, under either key.
      {"plugin:shell|open", {takes("path", string()), takes("url", string())}, none},

      {"plugin:updater|check",
       {},
       nullable(record({field("version", string()), field("currentVersion", string()),
                        field("body", nullable(string())), field("date", nullable(string()))},
                       "UpdateInfo"))},
      // The install's progress goes to the page as events of the channel it names.
      {"plugin:updater|download_and_install", {needs("onEvent", string())}, none},

      // The label of the button pressed; null when the box was dismissed otherwise.
      {"plugin:dialog|message",
       {needs("message", string()), takes("title", string()), takes("kind", one_of({"info", "warning", "error"})),
        takes("okLabel", string()), takes("cancelLabel", string())},
       nullable(string())},
      // The chosen path, a list of them with "multiple", or null when nothing was chosen.
      {"plugin:dialog|open",
       {takes("title", string()),
        takes("filters",
              array(record({field("name", string()), field("extensions", array(string()))}, "DialogFilter"))),
        takes("multiple", boolean()), takes("directory", boolean()), takes("defaultPath", string())},
       either({string(), array(string()), null()})},
  };
  // These yes-or-no queries share one signature, no arguments and a boolean result, so only the
  // last part of the name varies: "is_focused" becomes "plugin:window|is_focused".
  for (const char* is :
       {"is_maximized", "is_minimized", "is_fullscreen", "is_always_on_top", "is_focused", "is_visible",
        "is_decorated", "is_resizable", "is_enabled", "is_closable", "is_maximizable", "is_minimizable"}) {
    calls.push_back({std::string("plugin:window|") + is, {}, boolean()});
  }
  // Must stay after the last push_back: an entry added later would sit out of order, and the
  // binary search could miss it or its neighbours.
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return calls;
}

}  // namespace

std::span<const PluginCallSpec> plugin_calls() {
  // A function-local static is initialised once even when several threads arrive together. The
  // vector is not changed afterwards, so spans and entry pointers taken from it stay valid until
  // the program's static objects are destroyed.
  static const std::vector<PluginCallSpec> calls = described_plugin_calls();
  return calls;
}

// The result points into the static table, so the caller neither owns nor frees it. An unknown
// name gives null. The match is exact, with the "plugin:" prefix and the family included.
const PluginCallSpec* find_plugin_call(std::string_view name) {
  const auto calls = plugin_calls();
  const auto it = std::lower_bound(calls.begin(), calls.end(), name,
                                   [](const PluginCallSpec& c, std::string_view n) { return c.name < n; });
  // lower_bound gives the first entry not below the name, which need not be the name itself:
  // "plugin:os|a" lands on "plugin:os|arch" and is turned down by the comparison. The end test
  // comes first because a name past the last entry leaves nothing to dereference.
  return it != calls.end() && it->name == name ? &*it : nullptr;
}

nlohmann::ordered_json describe_plugin_calls() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : plugin_calls()) {
    // Made an array explicitly, so a command without arguments shows [] rather than null.
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    // Each inner pair starts with a string, so the JSON library reads the braces as an object, and
    // the ordered type keeps key, required, shape in that sequence. The "event" argument of
    // "plugin:event|listen" thus comes out with `required` true, the "url" of "plugin:shell|open"
    // with false.
    for (const auto& a : c.args) args.push_back({{"key", a.key}, {"required", a.required}, {"shape", a.shape}});
    out.push_back({{"name", c.name}, {"args", std::move(args)}, {"result", c.result}});
  }
  return out;
}

}  // namespace quorvel::app

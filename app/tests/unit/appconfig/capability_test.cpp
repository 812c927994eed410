/*
 * Pins which platform commands a window may call. The first test fixes the command list by total,
 * uniqueness and family, and the next two check the decision for a window label and command and
 * the text of a refusal. The last one covers the glob matcher, with the mini-* pattern among its
 * cases. A change to the permitted commands has to be repeated in the totals here.
 */
#include "config/capability.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace quorvel::app::config {
namespace {

TEST(Capability, ListsExactly109PlatformCommandsByFamily) {
  const auto commands = Capability::commands();
  EXPECT_EQ(commands.size(), 109u);
  // A set drops duplicates, so equal sizes prove that no command is listed twice.
  std::set<std::string_view> unique(commands.begin(), commands.end());
  EXPECT_EQ(unique.size(), commands.size());
  std::map<std::string, int> families;
  for (auto c : commands) {
    ASSERT_TRUE(c.starts_with("plugin:")) << c;
    const auto bar = c.find('|');
    ASSERT_NE(bar, std::string_view::npos) << c;
    // The prefix plugin: is 7 characters long. In plugin:window|close the bar is at index 13, so
    // 13 - 7 = 6 characters from index 7 give window.
    ++families[std::string(c.substr(7, bar - 7))];
  }
  // The counts add up to 109, the total checked above. Comparing the whole map also catches a
  // command filed under a family that is not listed here.
  const std::map<std::string, int> expected = {
      {"window", 32}, {"menu", 22},   {"tray", 11},    {"path", 8},   {"app", 7},      {"os", 7},    {"image", 5},
      {"event", 4},   {"updater", 4}, {"webview", 4},  {"dialog", 3}, {"resources", 1}, {"shell", 1},
  };
  EXPECT_EQ(families, expected);
}

TEST(Capability, GatesPlatformCommandsByWindowAndList) {
  const std::string mini = "mini-3f2a9c1e-7b4d-4e8f-9a6b-1c2d3e4f5a6b";
  // Labels and commands are compared exactly: another case, a trailing space or an extra character
  // is refused, so Main and main2 are not main. The label mini- passes because the star may match
  // nothing, while mini lacks the dash and xmini-1 has a letter in front. A name without the
  // plugin: prefix passes for an unknown window too.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"main", "plugin:window|close", true},
      {"main", "plugin:window|start_dragging", true},
      {"main", "plugin:window|is_maximized", true},
      {"main", "plugin:dialog|message", true},
      {"main", "plugin:updater|download_and_install", true},
      {"main", "plugin:shell|open", true},
      {"main", "plugin:os|platform", true},
      {mini, "plugin:window|minimize", true},
      {mini, "plugin:event|listen", true},
      // The binding's report of output taken in: the same windows, not among the 109.
      {"main", "plugin:event|consumed", true},
      {mini, "plugin:event|consumed", true},
      {"other", "plugin:event|consumed", false},
      {"main", "plugin:event|consumed ", false},
      {"mini-", "plugin:window|close", true},
      {"main", "plugin:window|set_focus", false},
      {"main", "plugin:window|show", false},
      {"main", "plugin:window|hide", false},
      {"main", "plugin:window|set_title", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:fs|read_file", false},
      {"main", "plugin:window|close ", false},
      {"main", "plugin:window|CLOSE", false},
      {"other", "plugin:window|close", false},
      {"", "plugin:window|close", false},
      {"Main", "plugin:window|close", false},
      {"main2", "plugin:window|close", false},
      {"mini", "plugin:window|close", false},
      {"xmini-1", "plugin:window|close", false},
      // Application commands are not gated here.
      {"other", "list_sessions", true},
      {"main", "get_clipboard_files", true},
  };
  for (const auto& [label, command, allowed] : cases) {
    EXPECT_EQ(Capability::allows(label, command), allowed) << label << " " << command;
  }
}

TEST(Capability, RefusalNamesCommandAndWindow) {
  EXPECT_TRUE(Capability::check("main", "plugin:window|close"));
  auto refused = Capability::check("main", "plugin:window|set_focus");
  ASSERT_FALSE(refused);
  // The refusal text names the command first and then the window label, both as they were passed
  // in.
  EXPECT_EQ(refused.error(), "plugin:window|set_focus not allowed in window main");
  EXPECT_EQ(Capability::check("other", "plugin:window|close").error(),
            "plugin:window|close not allowed in window other");
}

TEST(Glob, StarMatchesAnyRun) {
  // The pattern has to cover the whole text, so amini-x does not match mini-*. In a*b*c against
  // aXbYc the stars take X and Y; aXbY fails because no c is left for the end. An empty pattern
  // matches the empty text alone.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"mini-*", "mini-", true},    {"mini-*", "mini-abc", true}, {"mini-*", "mini", false},
      {"mini-*", "amini-x", false}, {"main", "main", true},       {"main", "mai", false},
      {"*", "", true},              {"a*b*c", "aXbYc", true},     {"a*b*c", "aXbY", false},
      {"*-*", "x-y-z", true},       {"", "", true},               {"", "a", false},
  };
  for (const auto& [pattern, text, match] : cases) EXPECT_EQ(glob_match(pattern, text), match) << pattern << " " << text;
}

}  // namespace
}  // namespace quorvel::app::config

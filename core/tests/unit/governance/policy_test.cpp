/*
 * Checks how capabilities are parsed and written, and how the policy engine reaches a decision
 * from a session, a host and a capability. A session override is looked at first, then the rules,
 * where a later match beats an earlier one, and last the default given to the constructor. Rules
 * apply to one capability and to hosts that fit a pattern. The engines are built inside the tests,
 * so an override set in one does not reach another.
 */
#include "policy/engine.hpp"

#include "util/json_record.hpp"

#include <gtest/gtest.h>

using namespace quorvel::core::policy;
using engine::PolicyEngine;
using types::Capability;
using types::PolicyDecision;
using types::PolicyRule;
using Kind = Capability::Kind;
namespace json = quorvel::core::util::json;

// The loose parser takes several spellings of a capability, but it neither trims blanks nor folds
// case.
TEST(Capability, FromStrLoose) {
  struct Case {
    const char* text;
    std::optional<Capability> want;
  };
  // The spellings are a fixed list, not a swap of dots for underscores: "open_browser" is known
  // and "open.browser" is not. After "tool.call:" the rest is the tool name as it stands, so
  // "tool.call:a:b c" gives "a:b c" and a bare "tool.call:" gives an empty name.
  const Case cases[] = {
      {"screenshot", Capability::of(Kind::ScreenCapture)},
      {"screen.capture", Capability::of(Kind::ScreenCapture)},
      {"screen_capture", Capability::of(Kind::ScreenCapture)},
      {"upload", Capability::of(Kind::FileUpload)},
      {"file.upload", Capability::of(Kind::FileUpload)},
      {"file_upload", Capability::of(Kind::FileUpload)},
      {"browser.open", Capability::of(Kind::BrowserOpen)},
      {"browser_open", Capability::of(Kind::BrowserOpen)},
      {"open_browser", Capability::of(Kind::BrowserOpen)},
      {"clipboard.read", Capability::of(Kind::ClipboardRead)},
      {"clipboard_read", Capability::of(Kind::ClipboardRead)},
      {"clipboard.write", Capability::of(Kind::ClipboardWrite)},
      {"clipboard_write", Capability::of(Kind::ClipboardWrite)},
      {"notify", Capability::of(Kind::NotifyShow)},
      {"notify.show", Capability::of(Kind::NotifyShow)},
      {"notify_show", Capability::of(Kind::NotifyShow)},
      {"tool.call:echo", Capability::tool_call("echo")},
      {"tool.call:", Capability::tool_call("")},
      {"tool.call:a:b c", Capability::tool_call("a:b c")},
      {"Screenshot", std::nullopt},
      {" screenshot", std::nullopt},
      {"SCREENSHOT", std::nullopt},
      {"open.browser", std::nullopt},
      {"tool.call", std::nullopt},
      {"tool_call:echo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Capability::from_str_loose(c.text), c.want) << c.text;
}

TEST(Capability, JsonFormsAndText) {
  EXPECT_EQ(json::write(Capability::of(Kind::NotifyShow)), "\"notify_show\"");
  EXPECT_EQ(json::write(Capability::tool_call("T")), R"({"tool_call":{"tool_name":"T"}})");
  // The text form of a tool call is the one from_str_loose() reads back; its JSON form is an
  // object instead.
  EXPECT_EQ(Capability::tool_call("T").text(), "tool.call:T");
  EXPECT_EQ(Capability::of(Kind::ClipboardWrite).text(), "clipboard_write");

  // Reading JSON is stricter than the loose parser: the alias "screenshot" is refused here. A tool
  // call must be an object with its name inside, and a second key beside "tool_call" makes the
  // value invalid.
  const std::pair<const char*, std::optional<Capability>> reads[] = {
      {R"("file_upload")", Capability::of(Kind::FileUpload)},
      {R"({"tool_call":{"tool_name":"x"}})", Capability::tool_call("x")},
      {R"({"tool_call":{}})", std::nullopt},
      {R"("tool_call")", std::nullopt},
      {R"("screenshot")", std::nullopt},
      {R"(5)", std::nullopt},
      {R"({"tool_call":{"tool_name":"x"},"file_upload":null})", std::nullopt},
  };
  for (const auto& [text, want] : reads) {
    auto got = json::read<Capability>(text);
    if (want) {
      ASSERT_TRUE(got) << text << ": " << got.error();
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_FALSE(got) << text;
    }
  }
  // Callers get the parser's message, so its exact wording is held here.
  EXPECT_EQ(json::read<Capability>(R"({"tool_call":{}})").error(), "missing field `tool_name`");
}

TEST(PolicyEngine, DefaultAsksForEverything) {
  PolicyEngine e({}, PolicyDecision::Ask);
  EXPECT_EQ(e.evaluate("s", "h", Capability::tool_call("x")), PolicyDecision::Ask);
  EXPECT_EQ(e.evaluate("", "", Capability::of(Kind::ScreenCapture)), PolicyDecision::Ask);
}

TEST(PolicyEngine, OverrideIsPerSessionAndCapabilityAndBeatsRules) {
  // The one rule denies N on any host, so an Allow for N can come only from the override. Session
  // B and the lower-case "a" have none and fall to the rule; capability M matches neither and gets
  // the default.
  PolicyEngine e({{"*", Capability::tool_call("N"), PolicyDecision::Deny}}, PolicyDecision::Ask);
  e.set_session_override("A", Capability::tool_call("N"), PolicyDecision::Allow);
  EXPECT_EQ(e.evaluate("A", "any.host", Capability::tool_call("N")), PolicyDecision::Allow);
  EXPECT_EQ(e.evaluate("A", "", Capability::tool_call("N")), PolicyDecision::Allow);
  EXPECT_EQ(e.evaluate("A", "h", Capability::tool_call("M")), PolicyDecision::Ask);
  EXPECT_EQ(e.evaluate("B", "h", Capability::tool_call("N")), PolicyDecision::Deny);
  EXPECT_EQ(e.evaluate("a", "h", Capability::tool_call("N")), PolicyDecision::Deny);
  // Setting the override again replaces the earlier one, so A turns from Allow to Deny.
  e.set_session_override("A", Capability::tool_call("N"), PolicyDecision::Deny);
  EXPECT_EQ(e.evaluate("A", "h", Capability::tool_call("N")), PolicyDecision::Deny);
}

TEST(PolicyEngine, LaterRulesWinAndHostsMatchByPattern) {
  const auto cap = Capability::of(Kind::ScreenCapture);
  // For a.example.com both screen rules match and the later Allow wins. With the two swapped, the
  // "*" Deny would win for that host too.
  PolicyEngine e({{"*", cap, PolicyDecision::Deny}, {"*.example.com", cap, PolicyDecision::Allow},
                  {"*", Capability::tool_call("one"), PolicyDecision::Allow}},
                 PolicyDecision::Ask);
  // "*.example.com" also covers the bare domain, but it needs a dot before the suffix, so
  // "badexample.com" stays denied. Upper-case hosts do not match, and an empty host is still
  // caught by "*".
  const std::pair<const char*, PolicyDecision> hosts[] = {
      {"a.example.com", PolicyDecision::Allow}, {"x.y.example.com", PolicyDecision::Allow},
      {"example.com", PolicyDecision::Allow},   {"badexample.com", PolicyDecision::Deny},
      {"other.org", PolicyDecision::Deny},      {"", PolicyDecision::Deny},
      {"A.EXAMPLE.COM", PolicyDecision::Deny},
  };
  for (const auto& [host, want] : hosts) EXPECT_EQ(e.evaluate("s", host, cap), want) << host;
  EXPECT_EQ(e.evaluate("s", "h", Capability::tool_call("one")), PolicyDecision::Allow);
  EXPECT_EQ(e.evaluate("s", "h", Capability::tool_call("two")), PolicyDecision::Ask);
}

TEST(PolicyEngine, HostPatternTable) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  };
  // A lone "*" matches any host, and a leading "*." matches the rest of the pattern or names that
  // end in a dot and that rest. Other patterns are compared literally, so "a*" matches just the
  // host "a*". For "*." the rest is empty, which is why both "" and "x." match.
  const Case cases[] = {
      {"*", "", true},          {"*", "anything", true},  {"*.", "", true},       {"*.", "x.", true},
      {"*.s", "s", true},       {"*.s", "a.s", true},     {"*.s", "as", false},   {"", "", true},
      {"", "x", false},         {"x", "x", true},         {"a*", "ab", false},    {"a*", "a*", true},
      {"*x", "ax", false},      {"host", "HOST", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PolicyEngine::host_matches(c.pattern, c.host), c.match) << c.pattern << " " << c.host;
}

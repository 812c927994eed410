/*
 * Checks how a filter string becomes a level for a target, how a message and its fields are
 * rendered, and which lines a logger emits once init has run. The first three tests depend on
 * their arguments alone. The last two change the process-wide log setup, so each calls init with
 * its own filter before it logs and compares what LogCapture collected.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace lg = quorvel::core::util::log;
using lg::Level;

// A bare level sets the default, and target=level covers that target and what lies below it at a
// :: boundary, so mcp matches mcp::relay but not mcpx. The longest matching target wins whatever
// the order, malformed directives are skipped, and error applies when nothing matches.
TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* directives;
    const char* target;
    Level expected;
  };
  const Case cases[] = {
      {"", "quorvel_core::mcp::relay", Level::error},
      {"   ", "quorvel_core::mcp::relay", Level::error},
      {"nonsense", "quorvel_core::mcp::relay", Level::error},
      {"info", "quorvel_core::mcp::relay", Level::info},
      {"WARN", "quorvel_core::x", Level::warn},
      {"quorvel_core::mcp=debug", "quorvel_core::mcp::relay", Level::debug},
      {"quorvel_core::mcp=debug", "quorvel_core::mcpx", Level::error},
      {"quorvel_core::mcp=debug", "quorvel_core::session", Level::error},
      {"info,quorvel_core::mcp=debug", "quorvel_core::session", Level::info},
      {"quorvel_core=warn,quorvel_core::mcp::relay=trace", "quorvel_core::mcp::relay", Level::trace},
      {"quorvel_core::mcp::relay=trace,quorvel_core=warn", "quorvel_core::mcp::relay", Level::trace},
      {"quorvel_core=warn,quorvel_core::mcp::relay=trace", "quorvel_core::ssh", Level::warn},
      {"quorvel_core::mcp=bogus,info", "quorvel_core::mcp", Level::info},
      {"=debug,info", "quorvel_core::mcp", Level::info},
      {"bad target!=debug", "bad target!", Level::error},
      {"quorvel_core::mcp", "quorvel_core::mcp::relay", Level::trace},
      {"off", "quorvel_core", Level::off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lg::level_for(c.directives, c.target), c.expected) << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, NoColorOnlyWhenNonEmpty) {
  // Null and empty both leave colour on; any other value turns it off, even "0".
  EXPECT_TRUE(lg::color_for_no_color(nullptr));
  EXPECT_TRUE(lg::color_for_no_color(""));
  EXPECT_FALSE(lg::color_for_no_color("1"));
  EXPECT_FALSE(lg::color_for_no_color("0"));
}

TEST(Log, FieldsRenderedAsKeyValue) {
  // Values are not quoted, so one with a space, such as "b c", cannot be split back out of the
  // line reliably.
  EXPECT_EQ(lg::render("MCP 서버 등록", {{"server_id", "a"}, {"name", "b c"}, {"attempt", 3}}),
            "MCP 서버 등록 server_id=a name=b c attempt=3");
}

TEST(Log, DefaultFilterDropsInfoAndKeepsErrors) {
  lg::init({.output = lg::Output::stderr_stream, .filter = std::string(""), .color = false});
  quorvel::test::LogCapture cap;
  auto& l = lg::Logger::get("quorvel_core::test::default_filter");
  l.info("정보");
  l.warn("경고");
  l.error("오류", {{"k", "v"}});
  // Comparing the whole list also proves that the info and warn lines were dropped.
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"ERROR quorvel_core::test::default_filter: 오류 k=v"});
}

TEST(Log, InitRelevelsExistingLoggers) {
  // The logger is fetched before init runs, so the new filter has to reach loggers that already
  // exist.
  auto& l = lg::Logger::get("quorvel_core::test::relevel");
  lg::init({.output = lg::Output::stderr_stream, .filter = std::string("quorvel_core::test=debug"), .color = false});
  quorvel::test::LogCapture cap;
  l.debug("d");
  l.trace("t");
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"DEBUG quorvel_core::test::relevel: d"});
  lg::init({.output = lg::Output::stderr_stream, .filter = std::string(""), .color = false});
  l.debug("hidden");
  // The one line is still the earlier "d", so the second init silenced debug on the same logger.
  EXPECT_EQ(cap.lines().size(), 1u);
}

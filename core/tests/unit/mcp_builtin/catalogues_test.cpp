// The web servers' catalogues, byte for byte against golden files.
#include "mcp/builtin/catalogues.hpp"
#include "mcp/builtin/google_catalogues.hpp"

#include "util/json_record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorvel::core::mcp;

namespace {

// Compares each built-in server's tool list, written as pretty JSON, with a stored file read in
// binary mode so that no byte is translated. A file that cannot be opened is reported by name.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QUORVEL_FIXTURES_DIR) + "/builtin_catalogues/" + name + ".json", std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(BuiltinCatalogues, EachServerListsExactlyItsGoldenCatalogue) {
  struct Case {
    const char* name;
    std::vector<types::ToolDefinition> (*tools)();
  };
  const Case cases[] = {
      {"calendar", builtin::calendar_tools},
      {"drive", builtin::drive_tools},
      {"github", builtin::github_tools},
      {"gmail", builtin::gmail_tools},
      {"jira", builtin::jira_tools},
      {"notion", builtin::notion_tools},
      {"slack", builtin::slack_tools},
  };
  for (const auto& c : cases) {
    // The golden text must be the pretty output plus one final newline, so key order, indentation
    // and wording all count.
    EXPECT_EQ(quorvel::core::util::json::write_pretty(c.tools()) + "\n", golden(c.name)) << c.name;
  }
}

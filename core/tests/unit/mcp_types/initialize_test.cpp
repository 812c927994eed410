// The initialize records: reading rules and both written forms.
#include <gtest/gtest.h>

#include "mcp/types/initialize.hpp"
#include "wire.hpp"

namespace json = quorvel::core::util::json;
using namespace quorvel::core::mcp::types;
using quorvel::test::direct;
using quorvel::test::wire;
using quorvel::test::WireCase;

namespace {

// Pins how the initialize records are read and written, in two output forms: json::dump of
// json::to_value sorts keys alphabetically, json::write keeps the order the record declares. The
// table tests pass a text through wire or direct and compare one string, either the record written
// back or "error: " plus the reader's message, so a row fixes both acceptance and normal form.
// This helper splices a capabilities text, unescaped, into an otherwise complete result, so a test
// can vary that member alone.
std::string result_with(const std::string& capabilities) {
  return R"({"protocolVersion":"2025-03-26","serverInfo":{"name":"s","version":"1"},"capabilities":)" + capabilities +
         "}";
}

TEST(McpInitialize, ClientParamsOnTheWire) {
  // Sampling is nullopt here, and both forms leave its key out instead of writing null.
  InitializeParams p{std::string(kProtocolVersion), {RootsCapability{true}, std::nullopt}, {"Quorvel", "0.2.13"}};
  EXPECT_EQ(json::dump(json::to_value(p)),
            R"({"capabilities":{"roots":{"listChanged":true}},"clientInfo":{"name":"Quorvel","version":"0.2.13"},)"
            R"("protocolVersion":"2025-03-26"})");
  EXPECT_EQ(json::write(p.capabilities), R"({"roots":{"listChanged":true}})");
  // An empty capability record still counts as present and is written as {}.
  p.capabilities.sampling = SamplingCapability{};
  EXPECT_EQ(json::write(p.capabilities), R"({"roots":{"listChanged":true},"sampling":{}})");
}

TEST(McpInitialize, ResultReadingRules) {
  // The three members stand in alphabetical order, the order wire writes them in, so the same
  // prefix and suffix build both the input and the expected output.
  const std::string prefix = R"({"capabilities":)";
  const std::string suffix = R"(,"protocolVersion":"2025-03-26","serverInfo":{"name":"s","version":"1"}})";
  // A capability given as null reads as absent, but listChanged inside one is a plain boolean with
  // a default: left out it becomes false, while null is an error. Unknown keys such as level and
  // experimental are dropped.
  WireCase cases[] = {
      {"{}", "{}"},
      {R"({"tools":null})", "{}"},
      {R"({"tools":{}})", R"({"tools":{"listChanged":false}})"},
      {R"({"tools":{"listChanged":null}})", "error: invalid type: null, expected a boolean"},
      {R"({"tools":"yes"})", "error: invalid type: a string, expected struct ToolsCapability"},
      {R"({"resources":{"subscribe":true}})", R"({"resources":{"listChanged":false,"subscribe":true}})"},
      {R"({"logging":{"level":"debug"}})", R"({"logging":{}})"},
      {R"({"logging":[]})", "error: invalid type: a sequence, expected struct LoggingCapability"},
      {R"({"prompts":{"listChanged":true},"experimental":{"x":{"y":[1]}}})", R"({"prompts":{"listChanged":true}})"},
      {"null", "error: invalid type: null, expected struct ServerCapabilities"},
  };
  for (const auto& c : cases) {
    std::string out = wire<InitializeResult>(prefix + c.in + suffix);
    std::string expected = c.out;
    // Error rows already hold the whole expected text. For {"tools":null} the expectation becomes
    // prefix, {} and suffix.
    if (!expected.starts_with("error:")) expected = prefix + expected + suffix;
    EXPECT_EQ(out, expected) << c.in;
  }
}

TEST(McpInitialize, ResultRequiresItsMembers) {
  // The instructions row is the one that succeeds: null reads as absent and the key is gone on
  // output. It also shows that protocolVersion is taken as plain text, since "1" passes.
  WireCase cases[] = {
      {R"({"protocolVersion":"1","serverInfo":{"name":"s","version":"1"}})", "error: missing field `capabilities`"},
      {R"({"protocolVersion":"1","capabilities":{}})", "error: missing field `serverInfo`"},
      {R"({"capabilities":{},"serverInfo":{"name":"s","version":"1"}})", "error: missing field `protocolVersion`"},
      {R"({"protocolVersion":"1","capabilities":{},"serverInfo":{"name":"x"}})", "error: missing field `version`"},
      {R"({"protocolVersion":"1","capabilities":{},"serverInfo":"x"})",
       "error: invalid type: a string, expected struct ServerInfo"},
      {R"({"protocolVersion":"1","capabilities":{},"serverInfo":{"name":"s","version":"1"},"instructions":null})",
       R"({"capabilities":{},"protocolVersion":"1","serverInfo":{"name":"s","version":"1"}})"},
      {R"([])", "error: invalid type: a sequence, expected struct InitializeResult"},
      {R"(null)", "error: invalid type: null, expected struct InitializeResult"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire<InitializeResult>(c.in), c.out) << c.in;
}

TEST(McpInitialize, DynamicAndDirectOrders) {
  InitializeResult r{"2025-03-26",
                     {ToolsCapability{}, ResourcesCapability{}, PromptsCapability{}, LoggingCapability{}},
                     {"Quorvel MCP Hub", "0.2.13"},
                     "use the tools"};
  EXPECT_EQ(json::dump(json::to_value(r)),
            R"({"capabilities":{"logging":{},"prompts":{"listChanged":false},"resources":{"listChanged":false,)"
            R"("subscribe":false},"tools":{"listChanged":false}},"instructions":"use the tools",)"
            R"("protocolVersion":"2025-03-26","serverInfo":{"name":"Quorvel MCP Hub","version":"0.2.13"}})");
  // Tools come first and logging last, the reverse of the sorted form above; subscribe likewise
  // precedes listChanged.
  EXPECT_EQ(json::write(r.capabilities),
            R"({"tools":{"listChanged":false},"resources":{"subscribe":false,"listChanged":false},)"
            R"("prompts":{"listChanged":false},"logging":{}})");
  EXPECT_EQ(json::write(ServerInfo{"a", "b"}), R"({"name":"a","version":"b"})");
  // A repeated field is refused even though each of the two values would be valid alone.
  EXPECT_EQ(direct<InitializeResult>(result_with(R"({"tools":{"listChanged":true},"tools":{}})")),
            "error: duplicate field `tools`");
}

}  // namespace

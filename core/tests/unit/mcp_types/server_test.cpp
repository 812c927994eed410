// Server configurations, mcp-servers.json, status and the server view.
#include <gtest/gtest.h>

#include "mcp/types/server.hpp"
#include "wire.hpp"

namespace json = quorvel::core::util::json;
using namespace quorvel::core::mcp::types;
using quorvel::test::direct;
using quorvel::test::WireCase;

namespace {

// Pins server configurations as single records and as the text of a whole list, then the status
// forms and the view that joins a config with a server's status, info, capabilities and lists.
// Configs go through direct, so their expected text is compact and in declared order;
// write_server_configs keeps that order but indents it. A list is read all or nothing. A config
// leaves out unset optionals and empty args and env, whereas the view writes its own unset or
// empty members as null or [].
TEST(McpServerConfig, ReadingAndCompactWriting) {
  // Only id, name and transport are required; autoStart defaults to false and is written either
  // way. Null is accepted for command and sessionId, but args, env and autoStart may only be left
  // out. A repeated key inside env is map data, so the last value wins and K becomes "2", while a
  // repeated field such as id or url is refused. Unknown keys such as description are dropped.
  WireCase cases[] = {
      {R"({"id":"a","name":"A","transport":{"type":"stdio"}})",
       R"({"id":"a","name":"A","transport":{"type":"stdio"},"autoStart":false})"},
      {R"({"autoStart":true,"env":{"K":"v"},"args":["-y","x"],"command":"npx","transport":{"url":"u","type":"http"},)"
       R"("name":"A","id":"a","sessionId":"s","description":"dropped"})",
       R"({"id":"a","name":"A","transport":{"type":"http","url":"u"},"command":"npx","args":["-y","x"],)"
       R"("env":{"K":"v"},"autoStart":true,"sessionId":"s"})"},
      {R"({"id":"a","name":"A","transport":{"type":"stdio"},"args":[],"env":{},"command":null,"sessionId":null})",
       R"({"id":"a","name":"A","transport":{"type":"stdio"},"autoStart":false})"},
      {R"({"id":"","name":"","transport":{"type":"http","url":""}})",
       R"({"id":"","name":"","transport":{"type":"http","url":""},"autoStart":false})"},
      {R"({"id":"a","name":"A","transport":{"type":"stdio","url":"u"}})",
       R"({"id":"a","name":"A","transport":{"type":"stdio"},"autoStart":false})"},
      {R"({"id":"a","name":"A","transport":{"type":"stdio"},"env":{"K":"1","K":"2"}})",
       R"({"id":"a","name":"A","transport":{"type":"stdio"},"env":{"K":"2"},"autoStart":false})"},
      {R"({"id":"jira-builtin","name":"Jira","transport":{"handler_id":"jira","type":"builtin"},"autoStart":false})",
       R"({"id":"jira-builtin","name":"Jira","transport":{"type":"builtin","handler_id":"jira"},"autoStart":false})"},
      {R"({"id":"a","name":"A","transport":{"type":"stdio"},"args":null})", "error: invalid type: null, expected a sequence"},
      {R"({"id":"a","name":"A","transport":{"type":"stdio"},"env":null})", "error: invalid type: null, expected a map"},
      {R"({"id":"a","name":"A","transport":{"type":"stdio"},"autoStart":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"id":"a","name":"A","transport":{"type":"stdio"},"args":[1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"id":"a","name":"A","transport":{"type":"stdio"},"env":{"K":true}})",
       "error: invalid type: boolean `true`, expected a string"},
      {R"({"id":"a","name":"A","transport":{"type":"HTTP","url":"u"}})",
       "error: unknown variant `HTTP`, expected one of `stdio`, `http`, `builtin`"},
      {R"({"id":"a","name":"A","transport":{"type":"builtin","handlerId":"x"}})", "error: missing field `handler_id`"},
      {R"({"id":"a","name":"A","transport":{"type":"http","url":"u","url":"v"}})", "error: duplicate field `url`"},
      {R"({"id":"a","name":"A","transport":{"url":"u"}})", "error: missing field `type`"},
      {R"({"id":"a","name":"A","transport":"stdio"})",
       "error: invalid type: a string, expected internally tagged enum TransportType"},
      {R"({"id":"a","transport":{"type":"stdio"}})", "error: missing field `name`"},
      {R"({"id":"a","name":"A"})", "error: missing field `transport`"},
      {R"({"id":"a","id":"b","name":"A","transport":{"type":"stdio"}})", "error: duplicate field `id`"},
      {R"("a")", "error: invalid type: a string, expected struct McpServerConfig"},
  };
  // The transport rows turn on the type key, which may come after the members it governs. A url
  // beside stdio is ignored and not written back. Names match exactly: HTTP is an unknown variant,
  // and handlerId does not count as handler_id, which is then reported missing.
  for (const auto& c : cases) EXPECT_EQ(direct<McpServerConfig>(c.in), c.out) << c.in;
  // The command layer reads the "config" argument from a dynamic value.
  auto v = json::from_value<McpServerConfig>(json::Json::parse(R"({"id":"a","name":"A","transport":{"type":"stdio"}})"));
  ASSERT_TRUE(v);
  // The type text decides which alternative the transport variant holds, so code can branch on the
  // held type without comparing strings.
  EXPECT_TRUE(std::holds_alternative<StdioTransport>(v->transport));
}

TEST(McpServerConfig, FileListIsAllOrNothingAndPretty) {
  // Whitespace around and inside the brackets is allowed, and a list with no servers is a success
  // with an empty vector.
  auto empty = read_server_configs(" [ ] \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An empty list stays on one line even in the indented form.
  EXPECT_EQ(write_server_configs({}), "[]");

  auto bad = read_server_configs(R"([{"id":"a","name":"A","transport":{"type":"stdio"}},
                                     {"id":"b","transport":{"type":"stdio"}},
                                     {"id":"c","name":"C","transport":{"type":"stdio"}}])");
  // The second entry has no name, so the valid first and third are not returned either. The
  // message does not tell which entry failed.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing field `name`");
  EXPECT_EQ(read_server_configs("[] x").error(), "trailing characters");
  // A lone object is not taken as a list of one.
  EXPECT_EQ(read_server_configs("{}").error(), "invalid type: a map, expected a sequence");

  // The first entry fills command, args and env and the second leaves them empty, so one text
  // shows both how they are laid out and how they vanish.
  McpServerConfig stdio{"9f0c", "Files", StdioTransport{}, "npx", {"-y", "server"}, {{"TOKEN", "t"}}, true, std::nullopt};
  McpServerConfig builtin{"jira-builtin", "Jira", BuiltinTransport{"jira"}, std::nullopt, {}, {}, false, std::nullopt};
  std::string text = write_server_configs({stdio, builtin});
  // Comparing the whole text fixes the two-space indent, the space after each colon and the
  // absence of a final line break. The builtin entry goes straight from transport to autoStart.
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"id\": \"9f0c\",\n"
            "    \"name\": \"Files\",\n"
            "    \"transport\": {\n"
            "      \"type\": \"stdio\"\n"
            "    },\n"
            "    \"command\": \"npx\",\n"
            "    \"args\": [\n"
            "      \"-y\",\n"
            "      \"server\"\n"
            "    ],\n"
            "    \"env\": {\n"
            "      \"TOKEN\": \"t\"\n"
            "    },\n"
            "    \"autoStart\": true\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"jira-builtin\",\n"
            "    \"name\": \"Jira\",\n"
            "    \"transport\": {\n"
            "      \"type\": \"builtin\",\n"
            "      \"handler_id\": \"jira\"\n"
            "    },\n"
            "    \"autoStart\": false\n"
            "  }\n"
            "]");
  auto back = read_server_configs(text);
  ASSERT_TRUE(back) << back.error();
  // Leaving members out loses nothing: missing args and env read back as empty and a missing
  // command as nullopt, so the records compare equal to the originals.
  EXPECT_EQ(*back, (std::vector<McpServerConfig>{stdio, builtin}));
}

TEST(McpServerInfo, StatusAndViewForms) {
  using State = McpServerStatus::State;
  // These four states are written as bare strings, with no object around them.
  EXPECT_EQ(json::write(McpServerStatus{State::registered}), R"("registered")");
  EXPECT_EQ(json::write(McpServerStatus{State::starting}), R"("starting")");
  EXPECT_EQ(json::write(McpServerStatus{State::running}), R"("running")");
  EXPECT_EQ(json::write(McpServerStatus{State::stopped}), R"("stopped")");
  // A failure carries a message, so it takes another shape: an object with the single key error.
  // Whoever reads a status has to handle both a string and an object.
  EXPECT_EQ(json::write(McpServerStatus::failed("spawn \"x\" failed")), R"({"error":"spawn \"x\" failed"})");

  // This is a server that has not reported anything yet: no info, no capabilities and three empty
  // lists.
  McpServerInfo view{{"a", "A", HttpTransport{"http://127.0.0.1:1/mcp"}, std::nullopt, {}, {}, false, std::nullopt},
                     McpServerStatus{State::registered},
                     std::nullopt,
                     std::nullopt,
                     {},
                     {},
                     {}};
  // The view keeps each of its keys, so a consumer finds null or [] instead of a missing member.
  // The config nested in it still follows its own rule and shows no command, args, env or
  // sessionId.
  EXPECT_EQ(json::write(view),
            R"({"config":{"id":"a","name":"A","transport":{"type":"http","url":"http://127.0.0.1:1/mcp"},"autoStart":false},)"
            R"("status":"registered","serverInfo":null,"capabilities":null,"tools":[],"resources":[],"prompts":[]})");
  view.status = McpServerStatus{State::running};
  view.serverInfo = ServerInfo{"s", "1"};
  // Unset prompts and logging are left out inside capabilities, unlike the null the view writes
  // when capabilities as a whole is unset.
  view.capabilities = ServerCapabilities{ToolsCapability{}, ResourcesCapability{}, std::nullopt, std::nullopt};
  // Default annotations are still present ones: the output has four hints set to false, and no
  // title because none is set.
  view.tools = {ToolDefinition{"t", std::nullopt, json::Json::object(), ToolAnnotations{}}};
  view.resources = {ResourceDefinition{"u", "n", std::nullopt, std::nullopt, std::nullopt}};
  view.prompts = {PromptDefinition{"p", std::nullopt, std::nullopt}};
  // The keys stand in the same order as before; only their values have changed from null and [] to
  // records and filled lists.
  EXPECT_EQ(json::write(view),
            R"({"config":{"id":"a","name":"A","transport":{"type":"http","url":"http://127.0.0.1:1/mcp"},"autoStart":false},)"
            R"("status":"running","serverInfo":{"name":"s","version":"1"},)"
            R"("capabilities":{"tools":{"listChanged":false},"resources":{"subscribe":false,"listChanged":false}},)"
            R"("tools":[{"name":"t","inputSchema":{},"annotations":{"readOnlyHint":false,"destructiveHint":false,)"
            R"("idempotentHint":false,"openWorldHint":false}}],"resources":[{"uri":"u","name":"n"}],"prompts":[{"name":"p"}]})");
}

}  // namespace

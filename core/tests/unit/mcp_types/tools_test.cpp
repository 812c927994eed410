// Tools, tool calls and content items.
#include <gtest/gtest.h>

#include "mcp/types/tools.hpp"
#include "util/json_writer.hpp"
#include "wire.hpp"

namespace json = quorvel::core::util::json;
using namespace quorvel::core::mcp::types;
using quorvel::test::wire;
using quorvel::test::WireCase;

namespace {

// Checks tool definitions, tool calls and content items, mostly by sending text through wire and
// comparing the sorted result or the error message. Call arguments and input schemas carry free
// JSON, while content items are a closed set of four types chosen by the type key. A call result
// can also be written by write_as_value, which must produce the same text as json::dump of
// json::to_value. json::write stands apart from these by keeping the declared member order.
TEST(McpTools, CallParams) {
  // If given, arguments must be an object: missing reads as {}, but null, an array or a string is
  // refused. The values inside may be of any type; a nested null is kept, and keys are sorted at
  // depth too, so z and a change places.
  WireCase cases[] = {
      {R"({"name":"x"})", R"({"arguments":{},"name":"x"})"},
      {R"({"name":"x","arguments":{"b":[1,{"z":null,"a":2}],"a":"s"}})",
       R"({"arguments":{"a":"s","b":[1,{"a":2,"z":null}]},"name":"x"})"},
      {R"({"name":"x","arguments":null})", "error: invalid type: null, expected a map"},
      {R"({"name":"x","arguments":[]})", "error: invalid type: a sequence, expected a map"},
      {R"({"name":"x","arguments":"a"})", "error: invalid type: a string, expected a map"},
      {R"({"arguments":{}})", "error: missing field `name`"},
      {R"(null)", "error: invalid type: null, expected struct ToolCallParams"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire<ToolCallParams>(c.in), c.out) << c.in;
}

TEST(McpTools, CallResultAndContent) {
  // The isError flag defaults to false and is always written, while content is required but may be
  // empty. Unknown members disappear, here structuredContent and an item's annotations. One bad
  // item fails the whole result: the resource_link row loses the valid text item before it. An
  // embedded resource needs its uri, but text, blob and mimeType may each be absent.
  WireCase cases[] = {
      {R"({"content":[]})", R"({"content":[],"isError":false})"},
      {R"({"content":[],"isError":null})", "error: invalid type: null, expected a boolean"},
      {R"({"content":null})", "error: invalid type: null, expected a sequence"},
      {R"({"isError":true})", "error: missing field `content`"},
      {R"({"content":[{"type":"text","text":"hi","annotations":{"priority":1}}],"structuredContent":{"a":1}})",
       R"({"content":[{"text":"hi","type":"text"}],"isError":false})"},
      {R"({"content":[{"text":"hi"}]})", "error: missing field `type`"},
      {R"({"content":[{"type":"video"}]})",
       "error: unknown variant `video`, expected one of `text`, `image`, `audio`, `resource`"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"resource_link","uri":"x","name":"n"}]})",
       "error: unknown variant `resource_link`, expected one of `text`, `image`, `audio`, `resource`"},
      {R"({"content":[{"type":"image","data":"AAAA"}]})", "error: missing field `mimeType`"},
      {R"({"content":[{"data":"AAAA","mimeType":"image/png","type":"image"}]})",
       R"({"content":[{"data":"AAAA","mimeType":"image/png","type":"image"}],"isError":false})"},
      {R"({"content":[{"type":"audio","data":"UklG","mimeType":"audio/wav"}],"isError":true})",
       R"({"content":[{"data":"UklG","mimeType":"audio/wav","type":"audio"}],"isError":true})"},
      {R"({"content":[{"type":"resource","resource":{"uri":"file:///a","text":"t"}}]})",
       R"({"content":[{"resource":{"text":"t","uri":"file:///a"},"type":"resource"}],"isError":false})"},
      {R"({"content":[{"type":"resource","resource":{"uri":"u","mimeType":"m","blob":"Ym"}}]})",
       R"({"content":[{"resource":{"blob":"Ym","mimeType":"m","uri":"u"},"type":"resource"}],"isError":false})"},
      {R"({"content":[{"type":"resource","resource":{"text":"t"}}]})", "error: missing field `uri`"},
      {R"({"content":["text"]})", "error: invalid type: a string, expected internally tagged enum ContentItem"},
      {R"({"content":[{"type":1}]})", "error: invalid type: integer `1`, expected variant identifier"},
  };
  // A type that is missing, not a string or not a known name gets a different message in each
  // case, so the three faults can be told apart. The key may also stand last in its item.
  for (const auto& c : cases) EXPECT_EQ(wire<ToolCallResult>(c.in), c.out) << c.in;
  // A result built in code carries no type text of its own; the writer adds "text" from the kind
  // of item held.
  EXPECT_EQ(json::dump(json::to_value(ToolCallResult{{TextContent{"hello"}}, false})),
            R"({"content":[{"text":"hello","type":"text"}],"isError":false})");
}

// The relay writes results straight to text; the text is the one their value gives.
TEST(McpTools, ResultsWrittenAsTheirValueWrites) {
  // These samples cover the places where two writers could drift apart: an empty list, empty text,
  // quotes, backslashes and control characters, characters beyond ASCII, bytes that are not UTF-8,
  // and the four item types with optional members both set and unset.
  const ToolCallResult results[] = {
      {{}, false},
      {{TextContent{"hello"}}, true},
      {{TextContent{""}, TextContent{"a\"b\\c\n\u0001 \u00e9 \U0001F600"}}, false},
      {{TextContent{"not UTF-8: \xff\xfe"}}, false},
      {{ImageContent{"AAAA", "image/png"}, TextContent{"t"}, AudioContent{"UklG", "audio/wav"},
        EmbeddedResource{ResourceContent{"file:///a", "text/plain", "t", std::nullopt}},
        EmbeddedResource{ResourceContent{"u", std::nullopt, std::nullopt, "Ym"}}},
       true},
  };
  for (const auto& r : results) {
    // Each result gets a new writer, so its text starts empty.
    json::TextWriter w;
    write_as_value(w, r);
    // The value form serves as the reference. For the bytes that are not UTF-8 this fixes only
    // that both ways treat them alike, not what they turn into.
    EXPECT_EQ(w.take(), json::dump(json::to_value(r)));
  }
}

TEST(McpTools, DefinitionsAndLists) {
  // An input schema must be present but may be any JSON: a string passes, and null is kept as null
  // instead of reading as absent. For annotations, null does mean absent, while {} is a present
  // record and comes out with four false hints. A tool's own title and outputSchema are dropped as
  // unknown.
  WireCase cases[] = {
      {R"({"tools":[]})", R"({"tools":[]})"},
      {R"({"tools":[],"nextCursor":null})", R"({"tools":[]})"},
      {R"({"tools":[],"nextCursor":"c2"})", R"({"nextCursor":"c2","tools":[]})"},
      {R"({"tools":null})", "error: invalid type: null, expected a sequence"},
      {R"({})", "error: missing field `tools`"},
      {R"({"tools":[{"name":"a"}]})", "error: missing field `inputSchema`"},
      {R"({"tools":[{"name":"a","inputSchema":"anything"}]})", R"({"tools":[{"inputSchema":"anything","name":"a"}]})"},
      {R"({"tools":[{"name":"a","inputSchema":null}]})", R"({"tools":[{"inputSchema":null,"name":"a"}]})"},
      {R"({"tools":[{"name":"a","inputSchema":{},"annotations":null}]})", R"({"tools":[{"inputSchema":{},"name":"a"}]})"},
      {R"({"tools":[{"name":"a","inputSchema":{},"annotations":{}}]})",
       R"({"tools":[{"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,)"
       R"("readOnlyHint":false},"inputSchema":{},"name":"a"}]})"},
      {R"({"tools":[{"name":"ok","inputSchema":{}},{"name":"a","inputSchema":{},"annotations":{"readOnlyHint":"true"}}]})",
       "error: invalid type: a string, expected a boolean"},
      {R"({"tools":[{"name":"a","title":"A","description":"d","inputSchema":{"type":"object"},"outputSchema":{}}]})",
       R"({"tools":[{"description":"d","inputSchema":{"type":"object"},"name":"a"}]})"},
  };
  // The string "true" is not converted to a boolean, and that fault in the second tool rejects the
  // list although the first tool is valid.
  for (const auto& c : cases) EXPECT_EQ(wire<ToolsListResult>(c.in), c.out) << c.in;
}

TEST(McpTools, DirectFormKeepsDeclaredOrder) {
  // With every member set, the text shows the full order: the schema before the annotations, and
  // the title before the hints.
  ToolDefinition t{"search", "finds", json::Json::parse(R"({"type":"object"})"),
                   ToolAnnotations{"Search", true, false, true, false}};
  EXPECT_EQ(json::write(t),
            R"({"name":"search","description":"finds","inputSchema":{"type":"object"},"annotations":)"
            R"({"title":"Search","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})");
  // Resetting the description removes its key. Default annotations stay as an object that omits
  // the unset title but still writes each hint, so a false hint does not show whether it was ever
  // given.
  t.description.reset();
  t.annotations = ToolAnnotations{};
  EXPECT_EQ(json::write(t),
            R"({"name":"search","inputSchema":{"type":"object"},"annotations":)"
            R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false}})");
}

}  // namespace

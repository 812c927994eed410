// Prompts and resources.
#include <gtest/gtest.h>

#include "mcp/types/prompts.hpp"
#include "mcp/types/resources.hpp"
#include "wire.hpp"

namespace json = quorvel::core::util::json;
using namespace quorvel::core::mcp::types;
using quorvel::test::wire;
using quorvel::test::WireCase;

namespace {

// Passes prompt and resource records through wire, which gives back the record with sorted keys or
// "error: " and the reader's message. The tables keep three kinds of member apart: required ones,
// optional ones whose null reads as absent, and defaulted ones that may be missing but refuse
// null. The json::write checks at the end of two tests show the declared member order, which the
// sorted form hides.
TEST(McpPrompts, GetParams) {
  // The arguments member is a defaulted map: missing reads as {} and is written out, while null is
  // refused. Its values must be strings and are not converted, so 3 is an error and does not
  // become "3".
  WireCase cases[] = {
      {R"({"name":"x"})", R"({"arguments":{},"name":"x"})"},
      {R"({"name":"x","arguments":{}})", R"({"arguments":{},"name":"x"})"},
      {R"({"name":"x","arguments":{"b":"2","a":"1"}})", R"({"arguments":{"a":"1","b":"2"},"name":"x"})"},
      {R"({"name":"x","arguments":{"a":"b","n":3}})", "error: invalid type: integer `3`, expected a string"},
      {R"({"name":"x","arguments":{"a":null}})", "error: invalid type: null, expected a string"},
      {R"({"name":"x","arguments":null})", "error: invalid type: null, expected a map"},
      {R"({"arguments":{}})", "error: missing field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire<PromptGetParams>(c.in), c.out) << c.in;
}

TEST(McpPrompts, DefinitionsAndResults) {
  // A prompt's own arguments keep missing and empty apart: no key stays no key, [] stays [], and
  // null turns into no key. Inside an argument, required defaults to false and is then written,
  // but null is refused.
  WireCase lists[] = {
      {R"({"prompts":[{"name":"p"}]})", R"({"prompts":[{"name":"p"}]})"},
      {R"({"prompts":[{"name":"p","arguments":[]}]})", R"({"prompts":[{"arguments":[],"name":"p"}]})"},
      {R"({"prompts":[{"name":"p","arguments":null}],"nextCursor":null})", R"({"prompts":[{"name":"p"}]})"},
      {R"({"prompts":[{"name":"p","arguments":[{"name":"lang"}]}]})",
       R"({"prompts":[{"arguments":[{"name":"lang","required":false}],"name":"p"}]})"},
      {R"({"prompts":[{"name":"p","arguments":[{"name":"lang","required":null}]}]})",
       "error: invalid type: null, expected a boolean"},
      {R"({"prompts":[{"name":"p","arguments":[{"description":"d"}]}]})", "error: missing field `name`"},
      {R"({"prompts":null})", "error: invalid type: null, expected a sequence"},
  };
  for (const auto& c : lists) EXPECT_EQ(wire<PromptsListResult>(c.in), c.out) << c.in;
  // The role is plain text, so "system" is accepted and kept. A message holds one content item,
  // and an array is refused even when its element would be valid alone.
  WireCase results[] = {
      {R"({"messages":[]})", R"({"messages":[]})"},
      {R"({"description":"d"})", "error: missing field `messages`"},
      {R"({"messages":[{"role":"system","content":{"type":"text","text":"t"}}]})",
       R"({"messages":[{"content":{"text":"t","type":"text"},"role":"system"}]})"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"t"}]}]})",
       "error: invalid type: a sequence, expected internally tagged enum ContentItem"},
      {R"({"messages":[{"role":"user"}]})", "error: missing field `content`"},
  };
  for (const auto& c : results) EXPECT_EQ(wire<PromptGetResult>(c.in), c.out) << c.in;
  // Direct writing puts name before arguments, where the sorted rows above have them the other way
  // round.
  PromptDefinition d{"p", std::nullopt, std::vector<PromptArgument>{{"a", "b", true}}};
  EXPECT_EQ(json::write(d), R"({"name":"p","arguments":[{"name":"a","description":"b","required":true}]})");
}

TEST(McpResources, DefinitionsAndReads) {
  // Size is an optional u64: 0 is a value and is written, null drops the key, and
  // 18446744073709551615 keeps all its digits. The message tells -1, an integer out of range, from
  // 1.5 and "1", which have the wrong type.
  WireCase lists[] = {
      {R"({"resources":[]})", R"({"resources":[]})"},
      {R"({"resources":[],"nextCursor":null})", R"({"resources":[]})"},
      {R"({"resources":[{"uri":"u"}]})", "error: missing field `name`"},
      {R"({"resources":[{"uri":"u","name":"n","size":0}]})", R"({"resources":[{"name":"n","size":0,"uri":"u"}]})"},
      {R"({"resources":[{"uri":"u","name":"n","size":18446744073709551615}]})",
       R"({"resources":[{"name":"n","size":18446744073709551615,"uri":"u"}]})"},
      {R"({"resources":[{"uri":"u","name":"n","size":-1}]})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"resources":[{"uri":"u","name":"n","size":1.5}]})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"resources":[{"uri":"u","name":"n","size":"1"}]})", "error: invalid type: a string, expected u64"},
      {R"({"resources":[{"uri":"u","name":"n","size":null,"mimeType":"text/plain","description":"d"}]})",
       R"({"resources":[{"description":"d","mimeType":"text/plain","name":"n","uri":"u"}]})"},
  };
  for (const auto& c : lists) EXPECT_EQ(wire<ResourcesListResult>(c.in), c.out) << c.in;
  // The record has no cursor member, so that key is skipped and does not come back.
  EXPECT_EQ(wire<ResourceReadParams>(R"({"uri":"x","cursor":"c"})"), R"({"uri":"x"})");
  EXPECT_EQ(wire<ResourceReadParams>(R"({})"), "error: missing field `uri`");
  EXPECT_EQ(wire<ResourceReadResult>(R"({"contents":[]})"), R"({"contents":[]})");
  // Only the members given are written: there is no null for the missing mimeType or blob.
  EXPECT_EQ(wire<ResourceReadResult>(R"({"contents":[{"uri":"u","text":"t"}]})"), R"({"contents":[{"text":"t","uri":"u"}]})");
  // An empty contents list is valid, but null does not stand for one.
  EXPECT_EQ(wire<ResourceReadResult>(R"({"contents":null})"), "error: invalid type: null, expected a sequence");
  // With all five members set, the text fixes the complete declared order.
  ResourceDefinition r{"u", "n", "d", "m", 5};
  EXPECT_EQ(json::write(r), R"({"uri":"u","name":"n","description":"d","mimeType":"m","size":5})");
}

}  // namespace

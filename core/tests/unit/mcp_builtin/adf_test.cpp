// Plain text to and from Jira's document format.
#include "mcp/builtin/adf.hpp"

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

using quorvel::core::mcp::builtin::extract_adf_text;
using quorvel::core::mcp::builtin::text_to_adf;
namespace json = quorvel::core::util::json;

TEST(Adf, TextBecomesOneParagraphWithOneTextNodeInSortedKeyOrder) {
  EXPECT_EQ(json::dump(text_to_adf("abc")),
            R"({"content":[{"content":[{"text":"abc","type":"text"}],"type":"paragraph"}],"type":"doc","version":1})");
  // Line breaks and markup stay inside the one node; the empty text still makes a node.
  EXPECT_EQ(json::dump(text_to_adf("a\n\n*b*")),
            R"({"content":[{"content":[{"text":"a\n\n*b*","type":"text"}],"type":"paragraph"}],"type":"doc","version":1})");
  EXPECT_EQ(json::dump(text_to_adf("")),
            R"({"content":[{"content":[{"text":"","type":"text"}],"type":"paragraph"}],"type":"doc","version":1})");
}

TEST(Adf, ExtractGivesBackWhatTextToAdfWrapped) {
  for (const char* t : {"", "abc", "줄 하나\n줄 둘\n", "  blank ends  "}) {
    EXPECT_EQ(extract_adf_text(text_to_adf(t)), t);
  }
}

TEST(Adf, ExtractWalksTwoLevelsAndJoinsTextNodesWithLineBreaks) {
  struct Case {
    const char* document;
    const char* text;
  };
  const Case cases[] = {
      {"null", ""},
      {R"("doc")", ""},
      {"5", ""},
      {R"({"type":"doc"})", ""},
      {R"({"content":{"text":"x"}})", ""},
      // Two paragraphs.
      {R"({"content":[{"content":[{"text":"a","type":"text"}]},{"content":[{"text":"b","type":"text"}]}]})", "a\nb"},
      // Runs of one paragraph come out on their own lines, blanks kept.
      {R"({"content":[{"type":"paragraph","content":[{"type":"text","text":"plain "},
          {"type":"text","text":"bold","marks":[{"type":"strong"}]}]}]})",
       "plain \nbold"},
      // A list's text lies deeper and is not read.
      {R"({"content":[{"type":"bulletList","content":[{"type":"listItem","content":[
          {"type":"paragraph","content":[{"type":"text","text":"deep"}]}]}]}]})",
       ""},
      {R"({"content":[{"type":"paragraph","content":[{"type":"text","text":"x"}]},
          {"type":"bulletList","content":[{"type":"listItem","content":[
          {"type":"paragraph","content":[{"type":"text","text":"deep"}]}]}]}]})",
       "x"},
      // Empty paragraphs and nodes without string text add no line.
      {R"({"content":[{"content":[]},{"content":[{"type":"hardBreak"},{"text":7},"s",null]},
          {"content":[{"text":"y"}]}]})",
       "y"},
      // No "type" is looked at.
      {R"({"content":[{"type":"anything","content":[{"text":"t"}]}, 3, {"content":"no"}]})", "t"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.document);
    ASSERT_TRUE(doc) << c.document;
    EXPECT_EQ(extract_adf_text(*doc), c.text) << c.document;
  }
}

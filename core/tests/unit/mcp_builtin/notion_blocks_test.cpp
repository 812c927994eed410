// A Notion block as one line of marked-up plain text.
#include "mcp/builtin/notion_blocks.hpp"

#include "util/json_reader.hpp"

#include <gtest/gtest.h>

using quorvel::core::mcp::builtin::notion_block_to_text;
namespace json = quorvel::core::util::json;

// Feeds single Notion blocks as JSON text through the converter and compares the one string that
// comes back. The block's "type" selects the mark and also names the member that holds the rich
// text, whose pieces are joined without a separator. Damaged input must still give a string: a
// missing text becomes an empty one, and an unknown or unreadable type becomes a bracketed note.
TEST(NotionBlocks, EachTypeGetsItsMark) {
  struct Case {
    const char* block;
    const char* text;
  };
  // Only a boolean true ticks a to_do, so "checked":"true" stays "[ ]". A language that is not a
  // string leaves the code fence bare. Type names match by exact case, which is why "Paragraph" is
  // unknown, and a divider ignores its text. A mark stays even without text, as in "## ".
  const Case cases[] = {
      {R"({"type":"paragraph","paragraph":{"rich_text":[{"plain_text":"본문"}]}})", "본문"},
      {R"({"type":"paragraph"})", ""},
      {R"({"type":"paragraph","paragraph":{"rich_text":[]}})", ""},
      {R"({"type":"heading_1","heading_1":{"rich_text":[{"plain_text":"a"},{"plain_text":"b"}]}})", "# ab"},
      {R"({"type":"heading_2","heading_2":{}})", "## "},
      {R"({"type":"heading_3","heading_3":{"rich_text":[{"plain_text":"h"}]}})", "### h"},
      {R"({"type":"bulleted_list_item","bulleted_list_item":{"rich_text":[{"plain_text":"b"}]}})", "- b"},
      {R"({"type":"numbered_list_item","numbered_list_item":{"rich_text":[{"plain_text":"n"}]}})", "1. n"},
      {R"({"type":"quote","quote":{"rich_text":[{"plain_text":"q"}]}})", "> q"},
      {R"({"type":"to_do","to_do":{"checked":true,"rich_text":[{"plain_text":"done"}]}})", "[x] done"},
      {R"({"type":"to_do","to_do":{"checked":false,"rich_text":[{"plain_text":"t"}]}})", "[ ] t"},
      {R"({"type":"to_do","to_do":{"rich_text":[{"plain_text":"t"}]}})", "[ ] t"},
      {R"({"type":"to_do","to_do":{"checked":"true","rich_text":[{"plain_text":"t"}]}})", "[ ] t"},
      {R"({"type":"code","code":{"language":"rust","rich_text":[{"plain_text":"fn a() {}\nfn b() {}"}]}})",
       "```rust\nfn a() {}\nfn b() {}\n```"},
      {R"({"type":"code","code":{"rich_text":[{"plain_text":"x"}]}})", "```\nx\n```"},
      {R"({"type":"code","code":{"language":5,"rich_text":[{"plain_text":"x"}]}})", "```\nx\n```"},
      {R"({"type":"divider","divider":{"rich_text":[{"plain_text":"ignored"}]}})", "---"},
      {R"({"type":"image","image":{}})", "[image 블록]"},
      {R"({"type":"Paragraph","Paragraph":{"rich_text":[{"plain_text":"x"}]}})", "[Paragraph 블록]"},
      {R"({"paragraph":{"rich_text":[{"plain_text":"x"}]}})", "[ 블록]"},
      {R"({"type":7})", "[ 블록]"},
      {"null", "[ 블록]"},
      {R"(["paragraph"])", "[ 블록]"},
      // Pieces without a string plain_text are left out; the rest keep their order.
      {R"({"type":"paragraph","paragraph":{"rich_text":[{"plain_text":"1"},{"text":{"content":"no"}},
          {"plain_text":2},"s",{"plain_text":"3"}]}})",
       "13"},
      {R"({"type":"paragraph","paragraph":{"rich_text":{"plain_text":"not an array"}}})", ""},
  };
  for (const auto& c : cases) {
    auto block = json::parse(c.block);
    // Stops on a typing error in the table, since dereferencing a failed parse would be invalid.
    ASSERT_TRUE(block) << c.block;
    EXPECT_EQ(notion_block_to_text(*block), c.text) << c.block;
  }
}

// Page text: HTML reduced to text, long texts cut with a note.
#include "mcp/builtin/html_text.hpp"

#include <gtest/gtest.h>


using namespace quorvel::core::mcp::builtin;

// Pins how a page becomes plain text and how a long text is shortened. Stripping drops closed
// script and style elements with their content, then the remaining tags, shortens runs of line
// feeds and trims the ends. Truncation counts characters and appends the full length. The last
// test feeds input that never closes its elements.
TEST(HtmlText, StripRemovesScriptsStylesAndTagsAndKeepsTheRest) {
  struct Case {
    std::string_view name, in, out;
  };
  // A tag runs from "<" to the next ">", whatever lies between: "a < b and c > d" loses "< b and c
  // >" and keeps both blanks. Trimming also removes the no-break space (C2 A0).
  const Case cases[] = {
      {"adjacent elements run together", "<p>Hello</p><script>document.write('<b>x</b>')</script><p>World</p>",
       "HelloWorld"},
      {"upper-case script over lines", "a<SCRIPT type=\"x\">\nvar a = 1;\n</SCRIPT>b", "ab"},
      {"mixed-case style", "<Style>p{}</sTyle>x", "x"},
      {"first closing tag ends a script", "<script>1</script>keep<script>2</script>", "keep"},
      {"unclosed script keeps its code", "<script>var x = 1;", "var x = 1;"},
      {"less-than to greater-than is a tag", "a < b and c > d", "a  d"},
      {"lone less-than stays", "a < b", "a < b"},
      {"references not decoded", "<p>Fish &amp; Chips</p>", "Fish &amp; Chips"},
      {"tag across lines", "a<div\nclass=\"x\"\n>b", "ab"},
      {"comment up to its first >", "a<!-- x > y -->b", "a y -->b"},
      {"five line feeds become two", "<p>a</p>\n\n\n\n\n<p>b</p>", "a\n\nb"},
      {"blank breaks a run", "a\n\n \n\nb", "a\n\n \n\nb"},
      {"carriage return breaks a run", "a\n\r\n\nb", "a\n\r\n\nb"},
      {"only tags and white space", "<!DOCTYPE html>\n<html>\n\n\n<body> \n</body></html>\n", ""},
      {"inner white space kept, ends trimmed", "\xC2\xA0 <b> a   b </b>\n", "a   b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html_tags(c.in), c.out) << c.name;
}

TEST(HtmlText, TruncateCountsCharactersAndNotesTheWholeLength) {
  EXPECT_EQ(truncate_text("", 10000), "");
  std::string exact(10000, 'a');
  EXPECT_EQ(truncate_text(exact, 10000), exact);
  std::string longer = exact + "b";
  EXPECT_EQ(truncate_text(longer, 10000), exact + "\n\n... (이하 생략, 총 10001자)");
  std::string korean;
  for (int i = 0; i < 5000; ++i) korean += "가";  // 15,000 bytes
  // 5,000 characters stay under the limit; counting bytes would cut here.
  EXPECT_EQ(truncate_text(korean, 10000), korean);
  // A cut never falls inside a character.
  EXPECT_EQ(truncate_text("가나다", 2), "가나\n\n... (이하 생략, 총 3자)");
  // The literal is split because "b" is a hex digit and would join the \x80 escape.
  EXPECT_EQ(truncate_text("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80\n\n... (이하 생략, 총 3자)");
  EXPECT_EQ(truncate_text("abc", 0), "\n\n... (이하 생략, 총 3자)");
}

TEST(HtmlText, UnclosedScriptOfFiveMegabytesIsLinear) {
  // A backtracking engine needs quadratic time here (hours); the speed itself is
  // measured in bench/html_text.cpp.
  std::string page;
  while (page.size() < 5 * 1024 * 1024) page += "<script x ";
  page += "<style ";
  std::string plain = "<script>";
  while (plain.size() < 5 * 1024 * 1024) plain += "var a = '<b>';\n";
  std::string a = strip_html_tags(page);
  std::string b = strip_html_tags(plain);
  // Without any ">" no tag ever ends.
  EXPECT_EQ(a, page.substr(0, page.size() - 1));  // nothing closes: only the trailing blank goes
  // The lone <script> tag and each <b> go; the code stays.
  EXPECT_EQ(b.substr(0, 11), "var a = '';");
}

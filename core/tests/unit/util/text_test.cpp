#include "util/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using namespace quorvel::core::util;

namespace {

TEST(TrimUnicodeSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"tok\n", "tok"},
      {"\r\n\t tok en \n", "tok en"},
      {" \n \n", ""},
      {"", ""},
      {"\xE3\x80\x80tok\xC2\xA0", "tok"},          // ideographic space, no-break space
      {"\xE2\x80\x83" "a" "\xE2\x80\xA8", "a"},   // em space, line separator
      {"\xC2\x85" "a" "\xE1\x9A\x80", "a"},        // next line, ogham space mark
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},     // zero width space is no White_Space
      {"\xFF a \xFF", "\xFF a \xFF"},                // stops at bytes that are no character
      {"\xC0\xA0" "a", "\xC0\xA0" "a"},             // an overlong space is no character
      {"a\x80", "a\x80"},                            // nor is a lone continuation byte
      {"가", "가"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(TrimAscii, TakesTheGivenSet) {
  struct Case {
    std::string_view in, set, out;
  };
  const Case cases[] = {
      {" \t\v a b \f\r\n", kAsciiSpace, "a b"},
      {"\v a \v", kHtmlSpace, "\v a \v"},  // HTML's white space has no vertical tab
      {" \ta\r\n", kBlanks, "a\r\n"},
      {"   ", kAsciiSpace, ""},
      {"", kBlanks, ""},
      {"\xC2\xA0x", kAsciiSpace, "\xC2\xA0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in, c.set), c.out) << c.in;
}

TEST(AsciiCase, IgnoresTheLocale) {
  // In a Turkish locale the C library lower-cases "I" to a dotless i; these must not.
  const char* turkish = std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9");
  EXPECT_TRUE(iequals_ascii("LocalHost", "localhost"));
  EXPECT_TRUE(iequals_ascii("INFO", "info"));
  EXPECT_FALSE(iequals_ascii("localhost", "localhos"));
  EXPECT_FALSE(iequals_ascii("\xC4", "\xE4"));  // Latin-1 letters are no ASCII
  EXPECT_EQ(to_lower_ascii("Text/Event-STREAM; I"), "text/event-stream; i");
  EXPECT_EQ(to_lower_ascii("\xC4\xD6"), "\xC4\xD6");
  if (turkish != nullptr) std::setlocale(LC_CTYPE, "C");
}

TEST(ShellQuote, OneWordWhateverTheBytes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", R"('it'\''s')"},
      {"''", R"(''\'''\''')"},
      {"$(rm -rf ~) `x` \"y\" \\ ;|&", "'$(rm -rf ~) `x` \"y\" \\ ;|&'"},
      {"-e\nnext", "'-e\nnext'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

}  // namespace

TEST(NameSkeleton, NamesThatPassForEachOtherMeet) {
  const std::string name = "system_exec";
  const std::string look = quorvel::core::util::name_skeleton(name);
  const char* alike[] = {
      "system_exec",
      "System_Exec",                      // case
      "SYSTEM_EXEC",
      "system_exec ",                     // a trailing blank
      " system_exec\t",
      "system\u200B_exec",                // zero-width space
      "system_exec\u2060",                // word joiner
      "sys\u00ADtem_exec",                // soft hyphen
      "\u202Esystem_exec",                // a bidi override
      "\u0455ystem_exec",                 // Cyrillic dze for s
      "syst\u0435m_\u0435x\u0435c",       // Cyrillic ie for e
      "\uFF53\uFF59\uFF53\uFF54\uFF45\uFF4D_exec",  // full width
      "system_exe\u0441",                 // Cyrillic es for c
      "system\u2800_exec",                // a blank Braille pattern
      "system\u02CDexec",                 // modifier letter low macron for the low line
      "system\u3164_exec",                // Hangul filler
  };
  for (const char* a : alike) EXPECT_EQ(quorvel::core::util::name_skeleton(a), look) << a;
  const char* other[] = {"system_env", "system_exe", "system_execs", "fetch_url", "", "\xFF"};
  for (const char* o : other) EXPECT_NE(quorvel::core::util::name_skeleton(o), look) << o;
}

// Names that show other than they are, and names that only differ.
TEST(NameHidesCharacters, BidiFormatCombiningAndInvisibleCharacters) {
  const char* hiding[] = {
      "\u202Ecexe_metsys",    // a right-to-left override shows it as system_exec
      "system\u200Fexec",     // right-to-left mark
      "system\u2066_exec",    // an isolate
      "system\u200B_exec",    // zero-width space
      "sys\u00ADtem_exec",    // soft hyphen
      "system_exec\u0301",    // a combining acute accent
      "syste\u0304m_exec",    // a combining macron
      "system\u0332exec",     // a combining low line
      "system\u20DD_exec",    // an enclosing mark
      "system\u2800_exec",    // a blank Braille pattern
      "system\u3164_exec",    // Hangul filler
      "system\u00A0exec",     // no-break space
      "system\u2017exec",     // double low line: a blank and a combining mark after NFKC
      "system\texec",         // a control
      "system\uFE0F_exec",    // a variation selector
  };
  for (const char* h : hiding) EXPECT_TRUE(quorvel::core::util::name_hides_characters(h)) << h;
  const char* plain[] = {
      "system_exec", "system-exec", "systemexec", "system\u2011exec", "system\u2012exec",
      "github.search_repos", "files/read", "syst\u00E9m_exec",  // a precomposed letter
      "\u0455ystem_exec", "\uD30C\uC77C_\uC77D\uAE30", "get weather", "",
  };
  for (const char* p : plain) EXPECT_FALSE(quorvel::core::util::name_hides_characters(p)) << p;
}

#pragma once
// Plain text of a fetched page: HTML reduced by four regular-expression replacements,
// and long texts cut to a number of characters (code points) with a note of the whole
// length. The expressions run on RE2, in time linear in the text, so a page with an
// unclosed <script costs no more than any other. Pure; thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::core::mcp::builtin {

// Script and style elements removed with their content, then every remaining tag,
// runs of three or more line feeds made two, white space trimmed at both ends.
// Character references are left as written; nothing is put where a tag was.
std::string strip_html_tags(std::string_view html);

// The text unchanged when it has at most `max_chars` characters; else its first
// `max_chars` characters and "\n\n... (이하 생략, 총 {}자)" with the whole count.
std::string truncate_text(std::string_view text, std::size_t max_chars);

// Characters (code points) of UTF-8 text.
std::size_t count_chars(std::string_view text);

}  // namespace quorvel::core::mcp::builtin

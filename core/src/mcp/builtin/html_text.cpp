/*
 * Reduces HTML to readable text and limits text by characters instead of bytes. The two jobs are
 * independent; the length functions expect UTF-8 and count code points.
 */
#include "mcp/builtin/html_text.hpp"

#include "mcp/builtin/frame.hpp"
#include "util/text.hpp"

#include <re2/re2.h>

namespace quorvel::core::mcp::builtin {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

const RE2& pattern(int which) {
  // Built once: they are constants, and RE2 objects may be shared between threads.
  static const RE2 script("(?is)<script[^>]*>.*?</script>");
  // The flags ignore case and let '.' cross line breaks; the lazy match stops at the first closing
  // tag, so text between two blocks survives.
  static const RE2 style("(?is)<style[^>]*>.*?</style>");
  static const RE2 tag("<[^>]+>");
  static const RE2 line_feeds("\n{3,}");
  switch (which) {
    case 0: return script;
    case 1: return style;
    case 2: return tag;
    default: return line_feeds;
  }
}

}  // namespace

std::string strip_html_tags(std::string_view html) {
  std::string text(html);
  // Scripts and styles go first, because removing bare tags would leave their code as text. Line
  // feeds come last, since removed tags leave empty lines: "a\n<p>\n</p>\nb" ends as "a\n\nb".
  RE2::GlobalReplace(&text, pattern(0), "");
  RE2::GlobalReplace(&text, pattern(1), "");
  RE2::GlobalReplace(&text, pattern(2), "");
  RE2::GlobalReplace(&text, pattern(3), "\n\n");
  return std::string(util::trim_unicode_space(text));
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

// The notice is added on top of the limit. "가나다" with a limit of 2 is cut at byte 6, a character
// boundary, and reports a total of 3.
std::string truncate_text(std::string_view text, std::size_t max_chars) {
  std::size_t total = count_chars(text);
  if (total <= max_chars) return std::string(text);
  // The byte where character number max_chars begins.
  std::size_t seen = 0, cut = 0;
  for (; cut < text.size(); ++cut) {
    if (!is_continuation(text[cut])) {
      if (seen == max_chars) break;
      ++seen;
    }
  }
  std::string out(text.substr(0, cut));
  out += "\n\n... (이하 생략, 총 ";
  out += std::to_string(total);
  out += "자)";
  return out;
}

}  // namespace quorvel::core::mcp::builtin
